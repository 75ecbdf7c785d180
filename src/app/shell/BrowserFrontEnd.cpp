#include "app/shell/BrowserFrontEnd.h"

#include "core/Debug.h"
#include "gui/DisplayModes.h"
#include "platform/Process.h"

BrowserFrontEnd_c::~BrowserFrontEnd_c() {
  // The server first: no call may reach the host while it goes.
  m_Transport.Stop();
  if (m_pHost) m_pHost->Release();
  m_pHost.Reset();
}

bool BrowserFrontEnd_c::Initialise() {
  m_pHost = MakePtr<BrowserMovieHost_c>(m_Transport);
  if (!m_pHost->Create(nullptr, QueryDisplayInfo())) return false;
  BrowserMovieHost_c* pHost = m_pHost.Get();
  if (!m_Transport.Start(
          m_pHost->GetMovieFolder(), [pHost](std::string_view request) { return pHost->HandleMovieCallText(request); },
          m_Settings.m_nPort)) {
    return false;
  }
  std::string url = m_Transport.GetURL();
  std::fprintf(m_Settings.m_pOut, "Movie: %s\n", url.c_str());
  std::fflush(m_Settings.m_pOut);
  if (m_Settings.m_bOpenBrowser && !m_Transport.OpenInBrowser()) {
    dbPrint(DBLEVEL_Warning, "Browser", "Could not open the browser; open %s\n", url.c_str());
  }
  return true;
}

void BrowserFrontEnd_c::RenderFrame() {
  m_Transport.DrainCalls();
  if (m_pHost) m_pHost->Update();
}
