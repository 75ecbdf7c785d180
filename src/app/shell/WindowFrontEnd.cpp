#include "app/shell/WindowFrontEnd.h"

#include "app/shell/ShellTexts.h"
#include "core/Debug.h"
#include "gui/DisplayModes.h"
#include "gui/window/MovieWindow.h"
#include "gui/window/WindowMovieHost.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"

WindowFrontEnd_c::WindowFrontEnd_c() : m_pToolkit(LoadWindowToolkit()), m_nCreatedMs(Platform_n::MonotonicMs()) {}

WindowFrontEnd_c::~WindowFrontEnd_c() {
  // The host first: its script object must not reach the window while it goes.
  if (m_pHost) m_pHost->Release();
  m_pHost.Reset();
  m_pWindowFunctions.reset();
  m_pWindow.reset();
}

bool WindowFrontEnd_c::Initialise() {
  if (m_pToolkit == nullptr || !m_pToolkit->m_pfnInitialise()) return false;
  m_pWindow = m_pToolkit->m_pfnCreateWindow();
  m_pWindowFunctions = std::make_unique<MovieWindowFunctions_c>(*m_pWindow);

  m_pHost = MakePtr<WindowMovieHost_c>(*m_pWindow);
  int32_t nDesktopWidth = 0;
  int32_t nDesktopHeight = 0;
  m_pWindow->GetScreenSize(nDesktopWidth, nDesktopHeight);
  if (!m_pHost->Create(m_pWindowFunctions.get(), QueryDisplayInfo("/sys/class/drm", nDesktopWidth, nDesktopHeight))) {
    return false;
  }
  MovieWindow_c::Settings_s settings;
  settings.m_Title = PatcherTextOr(PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager");
  settings.m_MoviePath = m_pHost->GetMoviePath();
  settings.m_nWidth = m_pHost->GetMovieWidth();
  settings.m_nHeight = m_pHost->GetMovieHeight();
  WindowMovieHost_c* pHost = m_pHost.Get();
  settings.m_OnCall = [pHost](const nlohmann::json& call) { return pHost->HandleMovieCall(call); };
  settings.m_OnCloseRequest = [] { Platform_n::GetMainMessageQueue().Post({ Platform_n::WM_CLOSE, 0, 0 }); };
  settings.m_OnDestroyed = [] { Platform_n::GetMainMessageQueue().PostQuit(0); };
  settings.m_OnCompositedChanged = [pHost](bool bComposited) { pHost->SetOpaque(!bComposited); };
  return m_pWindow->Open(settings);
}

void WindowFrontEnd_c::RenderFrame() {
  if (m_pToolkit != nullptr) m_pToolkit->m_pfnPump();
  if (m_pHost) m_pHost->Update();
  if (!m_bFirstPaintLogged && m_pWindow && m_pWindow->GetFirstPaintMs() != 0) {
    m_bFirstPaintLogged = true;
    dbPrint(DBLEVEL_Detail1, "Window", "First frame %llu ms after the front end was made\n",
            static_cast<unsigned long long>(m_pWindow->GetFirstPaintMs() - m_nCreatedMs));
  }
}

void WindowFrontEnd_c::HandleMessage(const Platform_n::QueuedMessage_s& message) {
  // WM_CLOSE destroys the window, whose end posts WM_QUIT.
  if (message.m_nMessage == Platform_n::WM_CLOSE && m_pWindow && m_pWindow->IsOpen()) {
    m_pWindow->Destroy();
    return;
  }
  PatcherFrontEnd_c::HandleMessage(message);
}
