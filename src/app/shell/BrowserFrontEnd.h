// BrowserFrontEnd_c: the movie in the user's own browser ("-browser"). The movie host and its
// script object are those of the window; the bridge is the loopback HTTP server of
// BrowserTransport_c. Initialise starts the server, prints the movie's address (with the per-run
// token) on standard output as "Movie: <url>", and opens it with the desktop's URL handler
// (xdg-open) through a forwarding page only the user can read, so the token is on no command
// line, unless told not to (tests). RenderFrame answers the queued calls of the movie and
// delivers the pending signals. The program ends as with the window: "Cancel" and "StartGame" post
// WM_CLOSE, which becomes WM_QUIT.
//
// Main thread only.
#pragma once

#include <cstdio>

#include "app/shell/PatcherFrontEnd.h"
#include "gui/BrowserTransport.h"

class BrowserFrontEnd_c final : public PatcherFrontEnd_c {
 public:
  struct Settings_s {
    bool m_bOpenBrowser { true };
    uint16_t m_nPort { 0 };  // 0: a free port
    std::FILE* m_pOut { stdout };
  };

  explicit BrowserFrontEnd_c(const Settings_s& settings) : m_Settings(settings) {}
  ~BrowserFrontEnd_c() override;

  [[nodiscard]] bool Initialise() override;
  void RenderFrame() override;

  BrowserTransport_c& GetTransport() { return m_Transport; }

 private:
  Settings_s m_Settings;
  BrowserTransport_c m_Transport;
  Ptr_c<BrowserMovieHost_c> m_pHost;
};
