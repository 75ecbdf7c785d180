/*
 * Shows an HTML page, the movie, in an undecorated GTK window through WebKitGTK and connects it
 * with the program. Open builds the window and the view, gives the signal handlers the address of
 * the State_s and starts the load. Calls from the page reach m_OnCall through OnScriptMessage and
 * are answered as JSON, while RunScript sends script the other way. The handlers run when the main
 * loop is iterated, for example by WindowGtk_n::Pump. However the window ends, OnDestroy clears
 * its pointers. AshkarraWindowToolkit hands the program a table of the module's functions.
 */
#include "gui/window/MovieWindow.h"

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/Debug.h"
#include "gui/window/GtkDialogs.h"
#include "gui/window/gtk/WindowGtk.h"
#include "platform/Clock.h"
#include "platform/Process.h"

// The window of the module: MovieWindow_c on GTK and WebKitGTK.
class GtkMovieWindow_c final : public MovieWindow_c {
 public:
  GtkMovieWindow_c();
  ~GtkMovieWindow_c() override;
  // Not copyable: the signal handlers hold the address of one State_s, which belongs to one
  // window.
  GtkMovieWindow_c(const GtkMovieWindow_c&) = delete;
  GtkMovieWindow_c& operator=(const GtkMovieWindow_c&) = delete;

  bool Open(const Settings_s& settings) override;
  void RunScript(const std::string& script) override;
  void BeginMove() override;
  void MoveBy(int32_t nDeltaX, int32_t nDeltaY) override;
  void Minimize() override;
  void SetCursor(int32_t nShape) override;
  void Destroy() override;
  bool IsOpen() const override;
  bool IsComposited() const override;
  uint64_t GetFirstPaintMs() const override;
  void GetFrame(int32_t& nX, int32_t& nY, int32_t& nWidth, int32_t& nHeight) const override;
  void GetScreenSize(int32_t& nWidth, int32_t& nHeight) const override;

  struct State_s;

 private:
  // On the heap, so that its address, the user data of the signal handlers, stays the same for the
  // life of this object.
  std::unique_ptr<State_s> m_pState;
};

// What the signal handlers work on; it is declared in the public part of the class so that the
// free functions below can name it. Open sets m_pWindow and m_pView and OnDestroy clears them, so
// a null m_pWindow means that no window is open.
struct GtkMovieWindow_c::State_s {
  Settings_s m_Settings;
  GtkWidget* m_pWindow { nullptr };
  WebKitWebView* m_pView { nullptr };
  WebKitUserContentManager* m_pContent { nullptr };
  // Set by Open and kept when the window goes, so IsComposited and GetScreenSize still use it
  // afterwards.
  GdkScreen* m_pScreen { nullptr };
  // The screen outlives the window, so this handler does not go with the widgets and OnDestroy has
  // to disconnect it.
  gulong m_nCompositedHandler { 0 };
  std::string m_MovieUri;
  std::string m_MovieFolderUri;  // "file:///…/" of the page's folder
  // Set when a load ends and cleared when the web process ends; OnDraw counts no frame before it
  // is set.
  bool m_bLoaded { false };
  // 0 until the first frame is drawn. It is written once and keeps its value when the movie is
  // loaded again.
  uint64_t m_nFirstPaintMs { 0 };
  // The last press of a mouse button in the window, for a move drag.
  bool m_bButtonDown { false };
  // Kept from the press because the GDK event is gone by the time BeginMove needs its button,
  // position and time.
  guint m_nButton { 0 };
  gint m_nRootX { 0 };
  gint m_nRootY { 0 };
  guint32 m_nPressTime { 0 };
  guint m_nReloadSource { 0 };  // a pending reload of the movie
};

namespace {

// Enough to drain a burst of input without letting a busy page starve the main loop.
constexpr int kMaxIterationsPerPump = 200;

// Gives an empty string for a null or undefined value, or one without a JSON form. The parser
// rejects that, and the page gets the "not an object" answer.
std::string ToJsonText(JSCValue* pValue) {
  if (pValue == nullptr || jsc_value_is_undefined(pValue)) return {};
  gchar* pzText = jsc_value_to_json(pValue, 0);
  std::string text = pzText != nullptr ? pzText : "";
  g_free(pzText);
  return text;
}

// Handles one call of the page: the script value becomes JSON text, then a json object for
// m_OnCall, and the answer goes back the same way. The handler runs to its end before the page
// gets its reply, so a slow one holds up the main loop. Returning TRUE tells WebKit that the
// message has been answered.
gboolean OnScriptMessage(WebKitUserContentManager*, JSCValue* pValue, WebKitScriptMessageReply* pReply,
                         gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  nlohmann::json answer;
  // With exceptions switched off, bad text gives a discarded value, tested below, and no exception
  // runs into the C code that called this handler.
  nlohmann::json call = nlohmann::json::parse(ToJsonText(pValue), nullptr, false);
  if (call.is_discarded() || !call.is_object()) {
    answer = { { "ok", false }, { "error", "the call is not an object" } };
  } else if (!pState->m_Settings.m_OnCall) {
    answer = { { "ok", false }, { "error", "no handler" } };
  } else {
    answer = pState->m_Settings.m_OnCall(call);
  }
  // Strings that are not UTF-8 are replaced rather than failing the whole answer.
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The answer has to be made in the script context of the message it replies to.
  JSCValue* pAnswer = jsc_value_new_from_json(jsc_value_get_context(pValue), text.c_str());
  webkit_script_message_reply_return_value(pReply, pAnswer);
  g_object_unref(pAnswer);
  return TRUE;
}

// A null text matches nothing. A text shorter than the prefix does not match either, since substr
// then returns the whole shorter text.
bool StartsWith(const char* pzText, const std::string& prefix) {
  return pzText != nullptr && std::string_view(pzText).substr(0, prefix.size()) == prefix;
}

// Other schemes do not count: a clicked "mailto:" link is not handed to the browser but goes on to
// the refusals in OnDecidePolicy.
bool IsWebAddress(const char* pzUri) { return StartsWith(pzUri, "http://") || StartsWith(pzUri, "https://"); }

// The main frame shows the movie's folder and nothing else; followed links to web addresses, also
// those in the sandboxed frames of the patch notes and the licence (where the movie's script hears
// no click), go to the desktop's browser; the frames load what they are given.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* pDecision, WebKitPolicyDecisionType eType,
                        gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  // Decisions about a response are left to WebKit by returning FALSE. They must be sorted out
  // before the cast below, which holds for navigation and new-window decisions.
  if (eType != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      eType != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* pAction =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(pDecision));
  const char* pzUri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(pAction));
  // The click is required: when a script sets the page's location to a web address, the navigation
  // has another type and ends in the refusal below instead of opening the browser.
  bool bLinkClicked = webkit_navigation_action_get_navigation_type(pAction) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (bLinkClicked && IsWebAddress(pzUri)) {
    if (!Platform_n::OpenUrl(pzUri)) dbPrint(DBLEVEL_Warning, "Window", "Could not open %s\n", pzUri);
    webkit_policy_decision_ignore(pDecision);
    return TRUE;
  }
  // Tested after the web links, so a clicked link that asks for a new window still reaches the
  // browser. Other requests for a window are dropped, as there is one view and no second one is
  // made.
  if (eType == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(pDecision);
    return TRUE;
  }
  // The movie's own files and the frames' "about:srcdoc"; nothing else.
  if (!StartsWith(pzUri, pState->m_MovieFolderUri) && !StartsWith(pzUri, "about:")) {
    dbPrint(DBLEVEL_Warning, "Window", "Navigation to %s refused\n", pzUri != nullptr ? pzUri : "(none)");
    webkit_policy_decision_ignore(pDecision);
    return TRUE;
  }
  return FALSE;
}

// WebKit reports FINISHED after a failed load too, so m_bLoaded says that loading ended, not how.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent eEvent, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (eEvent == WEBKIT_LOAD_FINISHED) pState->m_bLoaded = true;
}

// The failure is logged, and FALSE leaves the rest to WebKit's default handling.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* pzUri, GError* pError, gpointer) {
  dbPrint(DBLEVEL_Error, "Window", "The movie %s did not load: %s\n", pzUri, pError != nullptr ? pError->message : "");
  return FALSE;
}

// Runs once from the main loop. The id is cleared first, because the source ends with this call
// and OnDestroy must not remove it a second time. The view is tested because the window may be
// gone.
gboolean ReloadMovie(gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  pState->m_nReloadSource = 0;
  if (pState->m_pView != nullptr) webkit_web_view_load_uri(pState->m_pView, pState->m_MovieUri.c_str());
  return G_SOURCE_REMOVE;
}

// A crashed or killed web process leaves an empty window: load the movie again (the host replays
// its state when the page says it is ready once more). The load waits for the next pass: WebKit
// is still tearing the old process down while it tells us.
void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason eReason, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  dbPrint(DBLEVEL_Error, "Window", "The web process ended (reason %d); loading the movie again\n",
          static_cast<int>(eReason));
  // Frames drawn before the new load ends do not count as frames of the movie.
  pState->m_bLoaded = false;
  // At most one reload is pending; a second report before it runs adds no other. The id lets
  // OnDestroy cancel it.
  if (pState->m_nReloadSource == 0) pState->m_nReloadSource = g_idle_add(ReloadMovie, pState);
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the movie has no browser menu
}

// Remembers the press for BeginMove. GDK sends a double click as an extra event of another type
// after the ordinary presses, and the type test leaves it out. FALSE lets the page receive the
// press as well.
gboolean OnButtonPress(GtkWidget*, GdkEventButton* pEvent, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (pEvent->type == GDK_BUTTON_PRESS) {
    pState->m_bButtonDown = true;
    pState->m_nButton = pEvent->button;
    pState->m_nRootX = static_cast<gint>(pEvent->x_root);
    pState->m_nRootY = static_cast<gint>(pEvent->y_root);
    pState->m_nPressTime = pEvent->time;
  }
  return FALSE;
}

// Counts the release of the remembered button and no other. After pressing 1 and then 3, m_nButton
// is 3: releasing 1 leaves m_bButtonDown set, releasing 3 clears it.
gboolean OnButtonRelease(GtkWidget*, GdkEventButton* pEvent, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (pEvent->button == pState->m_nButton) pState->m_bButtonDown = false;
  return FALSE;
}

// Connected with g_signal_connect_after, so it runs when the window's own drawing, the view
// included, is done. The first such draw after the load gives the time that GetFirstPaintMs
// returns.
gboolean OnDraw(GtkWidget*, cairo_t*, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (pState->m_bLoaded && pState->m_nFirstPaintMs == 0) {
    pState->m_nFirstPaintMs = Platform_n::MonotonicMs();
    dbPrint(DBLEVEL_Detail1, "Window", "First frame of the movie drawn\n");
  }
  return FALSE;
}

// Without an owner's callback, FALSE lets GTK destroy the window, which leads to OnDestroy.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (!pState->m_Settings.m_OnCloseRequest) return FALSE;
  pState->m_Settings.m_OnCloseRequest();
  return TRUE;  // the owner closes the window through Destroy
}

// Runs for each way the window can go: Destroy, the destructor or GTK's own closing. The screen's
// signal and the pending reload are not tied to the widgets and still hold pState, so both are
// ended here.
void OnDestroy(GtkWidget*, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  if (pState->m_pScreen != nullptr && pState->m_nCompositedHandler != 0) {
    g_signal_handler_disconnect(pState->m_pScreen, pState->m_nCompositedHandler);
  }
  pState->m_nCompositedHandler = 0;
  if (pState->m_nReloadSource != 0) g_source_remove(pState->m_nReloadSource);
  pState->m_nReloadSource = 0;
  pState->m_pWindow = nullptr;
  pState->m_pView = nullptr;
  // Called last, when the pointers are already null: in the callback IsOpen returns false.
  if (pState->m_Settings.m_OnDestroyed) pState->m_Settings.m_OnDestroyed();
}

// Passes on the screen's state alone, whereas IsComposited also asks for a visual with
// transparency, so the two can differ on a screen without one.
void OnCompositedChanged(GdkScreen* pScreen, gpointer pData) {
  auto* pState = static_cast<GtkMovieWindow_c::State_s*>(pData);
  bool bComposited = gdk_screen_is_composited(pScreen) != FALSE;
  dbPrint(DBLEVEL_Detail1, "Window", "Compositing %s\n", bComposited ? "started" : "stopped");
  if (pState->m_Settings.m_OnCompositedChanged) pState->m_Settings.m_OnCompositedChanged(bComposited);
}

// Takes no state pointer, so a script may finish after the window object is gone. The script's
// result is dropped; a failure is logged and goes no further.
void OnScriptFinished(GObject* pSource, GAsyncResult* pResult, gpointer) {
  GError* pError = nullptr;
  JSCValue* pValue = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(pSource), pResult, &pError);
  if (pError != nullptr) {
    dbPrint(DBLEVEL_Warning, "Window", "Script of the movie failed: %s\n", pError->message);
    g_error_free(pError);
  }
  if (pValue != nullptr) g_object_unref(pValue);
}

}  // namespace

namespace WindowGtk_n {

// gtk_init_check reports a missing display, where gtk_init would end the program. The static keeps
// the first result, so a failed start is not tried again later.
bool Initialise() {
  static const bool s_bReady = [] {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      dbPrint(DBLEVEL_Warning, "Window", "The display cannot be opened\n");
      return false;
    }
    return true;
  }();
  return s_bReady;
}

// Stops when nothing is pending or after 200 iterations, and leaves the rest to the next call.
// Signal handlers run in here, so a window may be gone when it returns.
void Pump() {
  for (int i = 0; i < kMaxIterationsPerPump && g_main_context_pending(nullptr); ++i) {
    (void)g_main_context_iteration(nullptr, FALSE);
  }
}

}  // namespace WindowGtk_n

GtkMovieWindow_c::GtkMovieWindow_c() : m_pState(std::make_unique<State_s>()) {}

GtkMovieWindow_c::~GtkMovieWindow_c() {
  // No callback may reach an owner that is going away.
  m_pState->m_Settings = Settings_s();
  // Has to happen in the destructor's body, while m_pState still exists: OnDestroy runs inside
  // this call and works on it.
  Destroy();
  WindowGtk_n::Pump();
}

// Returns true at once when a window is open, and the new settings are then ignored. It returns
// false without a display, for a missing file or for a relative path, and leaves the state
// unchanged in these cases.
bool GtkMovieWindow_c::Open(const Settings_s& settings) {
  State_s& state = *m_pState;
  if (state.m_pWindow != nullptr) return true;
  if (!WindowGtk_n::Initialise()) return false;
  // Tested up front because loading is asynchronous: a missing file would otherwise show up in
  // OnLoadFailed, after Open had returned true.
  if (!g_file_test(settings.m_MoviePath.c_str(), G_FILE_TEST_IS_REGULAR)) {
    dbPrint(DBLEVEL_Error, "Window", "The movie %s does not exist\n", settings.m_MoviePath.c_str());
    return false;
  }
  GError* pError = nullptr;
  gchar* pzUri = g_filename_to_uri(settings.m_MoviePath.c_str(), nullptr, &pError);
  if (pzUri == nullptr) {
    dbPrint(DBLEVEL_Error, "Window", "The movie path %s is not absolute: %s\n", settings.m_MoviePath.c_str(),
            pError != nullptr ? pError->message : "");
    if (pError != nullptr) g_error_free(pError);
    return false;
  }
  state.m_MovieUri = pzUri;
  g_free(pzUri);
  state.m_MovieFolderUri = state.m_MovieUri.substr(0, state.m_MovieUri.rfind('/') + 1);
  // A copy, because the handlers use the callbacks in it long after Open has returned.
  state.m_Settings = settings;

  GtkWidget* pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* pGtkWindow = GTK_WINDOW(pWindow);
  gtk_window_set_title(pGtkWindow, settings.m_Title.c_str());
  gtk_window_set_decorated(pGtkWindow, FALSE);
  gtk_window_set_resizable(pGtkWindow, FALSE);
  gtk_widget_set_app_paintable(pWindow, TRUE);
  state.m_pScreen = gtk_widget_get_screen(pWindow);
  // A visual with an alpha channel lets the desktop show through the page's transparent parts. It
  // must be set before the window is realised; a screen without one gives null, and the window
  // keeps its ordinary visual.
  if (GdkVisual* pVisual = gdk_screen_get_rgba_visual(state.m_pScreen)) gtk_widget_set_visual(pWindow, pVisual);
  // A window that cannot be resized takes its size from what its content requests, so the default
  // size alone would not be enough.
  gtk_widget_set_size_request(pWindow, settings.m_nWidth, settings.m_nHeight);
  gtk_window_set_default_size(pGtkWindow, settings.m_nWidth, settings.m_nHeight);
  int32_t nScreenWidth = 0;
  int32_t nScreenHeight = 0;
  state.m_pWindow = pWindow;
  GetScreenSize(nScreenWidth, nScreenHeight);
  GdkDisplay* pDisplay = gdk_screen_get_display(state.m_pScreen);
  GdkMonitor* pMonitor = gdk_display_get_primary_monitor(pDisplay);
  // Some displays name no primary monitor; the first one is used then.
  if (pMonitor == nullptr) pMonitor = gdk_display_get_monitor(pDisplay, 0);
  GdkRectangle area { 0, 0, nScreenWidth, nScreenHeight };
  if (pMonitor != nullptr) gdk_monitor_get_geometry(pMonitor, &area);
  // Centres the window on the monitor, whose origin need not be 0. With a monitor at x 1920, 1920
  // wide, and a window of 800, x becomes 1920 + (1920 - 800) / 2 = 2480.
  gtk_window_move(pGtkWindow, area.x + (area.width - settings.m_nWidth) / 2,
                  area.y + (area.height - settings.m_nHeight) / 2);

  state.m_pContent = webkit_user_content_manager_new();
  // The part after "::" must be the name registered below, which the page uses as
  // window.webkit.messageHandlers.patcher. Connecting before registering means that no message
  // arrives unheard.
  g_signal_connect(state.m_pContent, "script-message-with-reply-received::patcher", G_CALLBACK(OnScriptMessage),
                   &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(state.m_pContent, "patcher", nullptr);
  // The content manager can be given to a view at its construction and not later, hence
  // g_object_new with the property.
  state.m_pView =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", state.m_pContent, nullptr));
  g_object_unref(state.m_pContent);  // the view holds it
  WebKitSettings* pSettings = webkit_web_view_get_settings(state.m_pView);
  webkit_settings_set_enable_developer_extras(pSettings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(pSettings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(pSettings, FALSE);
  GdkRGBA transparent { 0.0, 0.0, 0.0, 0.0 };
  // WebKit would otherwise paint an opaque background behind the page and hide the effect of the
  // window's visual.
  webkit_web_view_set_background_color(state.m_pView, &transparent);
  GtkWidget* pView = GTK_WIDGET(state.m_pView);
  gtk_widget_add_events(pView, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  // These handlers run before the view's own, so the press is recorded by the time the page hears
  // of it and BeginMove can be asked for.
  g_signal_connect(pView, "button-press-event", G_CALLBACK(OnButtonPress), &state);
  g_signal_connect(pView, "button-release-event", G_CALLBACK(OnButtonRelease), &state);
  g_signal_connect(pView, "decide-policy", G_CALLBACK(OnDecidePolicy), &state);
  g_signal_connect(pView, "load-changed", G_CALLBACK(OnLoadChanged), &state);
  g_signal_connect(pView, "load-failed", G_CALLBACK(OnLoadFailed), &state);
  g_signal_connect(pView, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), &state);
  g_signal_connect(pView, "context-menu", G_CALLBACK(OnContextMenu), &state);
  g_signal_connect_after(pWindow, "draw", G_CALLBACK(OnDraw), &state);
  g_signal_connect(pWindow, "delete-event", G_CALLBACK(OnDelete), &state);
  g_signal_connect(pWindow, "destroy", G_CALLBACK(OnDestroy), &state);
  state.m_nCompositedHandler =
      g_signal_connect(state.m_pScreen, "composited-changed", G_CALLBACK(OnCompositedChanged), &state);
  gtk_container_add(GTK_CONTAINER(pWindow), pView);

  // Starts the load and returns at once, so the signals above have to be connected by now. A true
  // result from Open does not mean that the page is there.
  webkit_web_view_load_uri(state.m_pView, state.m_MovieUri.c_str());
  gtk_widget_show_all(pWindow);
  dbPrint(DBLEVEL_Detail1, "Window", "Window of %dx%d for %s (%scomposited)\n", settings.m_nWidth, settings.m_nHeight,
          state.m_MovieUri.c_str(), IsComposited() ? "" : "not ");
  return true;
}

// Does nothing without a view or with an empty script. The script runs asynchronously, after this
// returns, and a failure reaches the log through OnScriptFinished.
void GtkMovieWindow_c::RunScript(const std::string& script) {
  if (m_pState->m_pView == nullptr || script.empty()) return;
  webkit_web_view_evaluate_javascript(m_pState->m_pView, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, OnScriptFinished, nullptr);
}

// Does nothing when the button is already up again, which can happen as the request takes time to
// come from the page; the window would otherwise follow a pointer with no button held.
void GtkMovieWindow_c::BeginMove() {
  State_s& state = *m_pState;
  if (state.m_pWindow == nullptr || !state.m_bButtonDown) return;
  // The drag takes over the pointer: the release will not reach the view.
  state.m_bButtonDown = false;
  gtk_window_begin_move_drag(GTK_WINDOW(state.m_pWindow), static_cast<gint>(state.m_nButton), state.m_nRootX,
                             state.m_nRootY, state.m_nPressTime);
}

// Moves relative to the present position: from (100, 50), a delta of (-20, 5) asks for (80, 55).
// The result is not clamped to the screen here.
void GtkMovieWindow_c::MoveBy(int32_t nDeltaX, int32_t nDeltaY) {
  if (m_pState->m_pWindow == nullptr) return;
  gint nX = 0;
  gint nY = 0;
  gtk_window_get_position(GTK_WINDOW(m_pState->m_pWindow), &nX, &nY);
  gtk_window_move(GTK_WINDOW(m_pState->m_pWindow), nX + nDeltaX, nY + nDeltaY);
}

void GtkMovieWindow_c::Minimize() {
  if (m_pState->m_pWindow != nullptr) gtk_window_iconify(GTK_WINDOW(m_pState->m_pWindow));
}

void GtkMovieWindow_c::SetCursor(int32_t nShape) {
  // CSS cursors of the page are WebKit's; this sets the shape the movie asks for explicitly until
  // the page's own cursor changes again.
  if (m_pState->m_pView == nullptr) return;
  GdkWindow* pGdkWindow = gtk_widget_get_window(GTK_WIDGET(m_pState->m_pView));
  // The view has no GDK window until it is realised.
  if (pGdkWindow == nullptr) return;
  // Shapes other than the hand and the text beam get the default arrow.
  const char* pzName = nShape == MOVIECURSOR_Hand ? "pointer" : nShape == MOVIECURSOR_TextBeam ? "text" : "default";
  GdkCursor* pCursor = gdk_cursor_new_from_name(gdk_window_get_display(pGdkWindow), pzName);
  gdk_window_set_cursor(pGdkWindow, pCursor);
  // The cursor is null when the theme lacks the name; setting null makes the window use its
  // parent's cursor. The window holds its own reference, so this one is released.
  if (pCursor != nullptr) g_object_unref(pCursor);
}

// GTK emits "destroy" during this call, so OnDestroy and the owner's m_OnDestroyed have run when
// it returns. A second call finds a null pointer and does nothing.
void GtkMovieWindow_c::Destroy() {
  if (m_pState->m_pWindow != nullptr) gtk_widget_destroy(m_pState->m_pWindow);
}

bool GtkMovieWindow_c::IsOpen() const { return m_pState->m_pWindow != nullptr; }

// Transparency needs both a running compositor and a visual with alpha. False before Open, when no
// screen is known.
bool GtkMovieWindow_c::IsComposited() const {
  const State_s& state = *m_pState;
  return state.m_pScreen != nullptr && gdk_screen_is_composited(state.m_pScreen) != FALSE &&
         gdk_screen_get_rgba_visual(state.m_pScreen) != nullptr;
}

uint64_t GtkMovieWindow_c::GetFirstPaintMs() const { return m_pState->m_nFirstPaintMs; }

// Gives four zeros when there is no window or it is not realised yet. The position is relative to
// the root window, not to a monitor.
void GtkMovieWindow_c::GetFrame(int32_t& nX, int32_t& nY, int32_t& nWidth, int32_t& nHeight) const {
  nX = nY = nWidth = nHeight = 0;
  if (m_pState->m_pWindow == nullptr) return;
  GdkWindow* pGdkWindow = gtk_widget_get_window(m_pState->m_pWindow);
  if (pGdkWindow == nullptr) return;
  gdk_window_get_origin(pGdkWindow, &nX, &nY);
  nWidth = gdk_window_get_width(pGdkWindow);
  nHeight = gdk_window_get_height(pGdkWindow);
}

// Gives the size of one monitor, the primary or else the first, not of the whole area that several
// monitors span. Both values are 0 when there is no screen or monitor.
void GtkMovieWindow_c::GetScreenSize(int32_t& nWidth, int32_t& nHeight) const {
  nWidth = nHeight = 0;
  // Before Open, the display the toolkit opened.
  GdkScreen* pScreen = m_pState->m_pScreen != nullptr ? m_pState->m_pScreen : gdk_screen_get_default();
  if (pScreen == nullptr) return;
  GdkDisplay* pDisplay = gdk_screen_get_display(pScreen);
  GdkMonitor* pMonitor = gdk_display_get_primary_monitor(pDisplay);
  if (pMonitor == nullptr) pMonitor = gdk_display_get_monitor(pDisplay, 0);
  if (pMonitor == nullptr) return;
  GdkRectangle area {};
  gdk_monitor_get_geometry(pMonitor, &area);
  nWidth = area.width;
  nHeight = area.height;
}

// LoadWindowToolkit looks this function up by its name as text, so extern "C" has to keep the name
// unmangled. The table is static, so the returned pointer stays valid while the module is loaded.
// The loader compares the version in it with its own before it hands the table on.
extern "C" const WindowToolkit_s* AshkarraWindowToolkit() {
  static const WindowToolkit_s s_Toolkit {
    WINDOWTOOLKIT_Version, &WindowGtk_n::Initialise,
    &WindowGtk_n::Pump,    [] { return std::unique_ptr<MovieWindow_c>(std::make_unique<GtkMovieWindow_c>()); },
    &InstallGtkDialogs,    &RemoveGtkDialogs,
    &ShowGtkDialog,
  };
  return &s_Toolkit;
}
