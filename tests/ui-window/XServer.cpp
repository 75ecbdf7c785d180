/*
 * Runs a throwaway Xvfb server, and on request xcompmgr, as child processes and talks to it over
 * one Xlib connection that stays open until Stop. Start brings things up in a fixed order: server,
 * connection, painted root, compositor; the other calls need its display name or connection.
 * Snapshot, FindWindow and RequestClose use that connection and give an empty or false result
 * without it, while pointer input goes through a separate xdotool process. Snapshots are plain RGB
 * pixels, which WritePng encodes by hand with zlib.
 */
#include "ui-window/XServer.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>

#include "support/TestSupport.h"

namespace WindowTest_n {

namespace {

Display* AsDisplay(void* p) { return static_cast<Display*>(p); }

// Windows come and go while the tests look at them (a window listed by XQueryTree may be gone a
// moment later); such a request fails and its result is ignored instead of ending the process.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Starts a program with DISPLAY set (when given); its output goes to /dev/null. nKeepFd stays open
// in the child. -1 when it cannot be started.
int Spawn(const std::vector<std::string>& command, const std::string& display, int nKeepFd) {
  // The argument list and the DISPLAY string are built before fork, because allocating memory in
  // the child is not async-signal-safe. The pointers refer to the caller's strings, which outlive
  // the exec.
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::string displayVariable = "DISPLAY=" + display;
  pid_t nParent = getpid();
  pid_t nPid = fork();
  if (nPid != 0) return nPid;
  // Only async-signal-safe calls between fork and exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever arrive; a changed
  // parent pid reveals that case.
  if (getppid() != nParent) _exit(127);
  int nNull = open("/dev/null", O_RDWR);
  if (nNull >= 0) {
    dup2(nNull, 0);
    dup2(nNull, 1);
    dup2(nNull, 2);
  }
  // Clears close-on-exec, so the descriptor survives execvp under the same number that was passed
  // on the command line.
  if (nKeepFd >= 0) fcntl(nKeepFd, F_SETFD, 0);
  if (!display.empty()) putenv(displayVariable.data());
  // Returns only on failure. The parent already has a valid pid by then, so a failed exec shows up
  // later, as a closed pipe or a wait that times out.
  execvp(argv[0], argv.data());
  _exit(127);
}

// Gives the process 250 polls of 20 ms, about 5 seconds, to end after SIGTERM, then kills and
// reaps it. The pid becomes -1, so a repeated call does nothing; the guard matters because kill
// with -1 would signal every process the user may signal.
void StopProcess(int& nPid) {
  if (nPid <= 0) return;
  kill(nPid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(nPid, nullptr, WNOHANG) == nPid) {
      nPid = -1;
      return;
    }
    usleep(20000);
  }
  kill(nPid, SIGKILL);
  waitpid(nPid, nullptr, 0);
  nPid = -1;
}

// Packs 8 bits per channel with red on top, the layout Snapshot unpacks: {255, 0, 255} becomes
// 0xFF00FF.
unsigned long PixelOf(Rgb_s colour) {
  return (static_cast<unsigned long>(colour.m_nRed) << 16) | (static_cast<unsigned long>(colour.m_nGreen) << 8) |
         colour.m_nBlue;
}

std::string WindowTitle(Display* pDisplay, Window nWindow) {
  Atom nNetName = XInternAtom(pDisplay, "_NET_WM_NAME", False);
  Atom nUtf8 = XInternAtom(pDisplay, "UTF8_STRING", False);
  Atom nType = 0;
  int nFormat = 0;
  unsigned long nItems = 0;
  unsigned long nAfter = 0;
  unsigned char* pData = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so up to 4096 bytes are read. A missing property, or one
  // of another type, yields an empty title.
  if (XGetWindowProperty(pDisplay, nWindow, nNetName, 0, 1024, False, nUtf8, &nType, &nFormat, &nItems, &nAfter,
                         &pData) == Success &&
      pData != nullptr) {
    title.assign(reinterpret_cast<char*>(pData), nItems);
  }
  if (pData != nullptr) XFree(pData);
  return title;
}

}  // namespace

XServer_c::~XServer_c() { Stop(); }

bool XServer_c::Start(bool bCompositing, std::string& error) {
  if (!Test_n::HaveProgram("Xvfb")) {
    error = "Xvfb is not installed (scripts/setup installs it)";
    return false;
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    error = "pipe failed";
    return false;
  }
  std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  m_nXvfbPid =
      Spawn({ "Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", size, "-nolisten", "tcp", "-noreset" },
            "", pipeFds[1]);
  // With the parent's copy of the write end closed, an Xvfb that exits early ends the read at once
  // instead of leaving poll to run out its 20 seconds.
  close(pipeFds[1]);
  std::string number;
  pollfd pollFd { pipeFds[0], POLLIN, 0 };
  // The number may arrive in pieces; only the newline proves it complete. "99" and a newline give
  // the name ":99".
  while (number.find('\n') == std::string::npos && poll(&pollFd, 1, 20000) > 0) {
    char buffer[32];
    ssize_t nRead = read(pipeFds[0], buffer, sizeof(buffer));
    if (nRead <= 0) break;
    number.append(buffer, static_cast<size_t>(nRead));
  }
  close(pipeFds[0]);
  if (number.find('\n') == std::string::npos) {
    error = "Xvfb did not start";
    Stop();
    return false;
  }
  m_Name = ":" + number.substr(0, number.find('\n'));
  (void)XSetErrorHandler(IgnoreXError);
  Display* pDisplay = XOpenDisplay(m_Name.c_str());
  if (pDisplay == nullptr) {
    error = "cannot connect to Xvfb on " + m_Name;
    Stop();
    return false;
  }
  m_pDisplay = pDisplay;
  // The root shows one colour with and without a compositing manager (xcompmgr paints the root
  // from the pixmap named by _XROOTPMAP_ID). The pixmap lives as long as this connection.
  Window nRoot = DefaultRootWindow(pDisplay);
  Pixmap nPixmap = XCreatePixmap(pDisplay, nRoot, 1, 1, static_cast<unsigned>(DefaultDepth(pDisplay, 0)));
  GC pGc = XCreateGC(pDisplay, nPixmap, 0, nullptr);
  XSetForeground(pDisplay, pGc, PixelOf(ROOT_Colour));
  XFillRectangle(pDisplay, nPixmap, pGc, 0, 0, 1, 1);
  XFreeGC(pDisplay, pGc);
  for (const char* pzName : { "_XROOTPMAP_ID", "_XSETROOT_ID" }) {
    Atom nAtom = XInternAtom(pDisplay, pzName, False);
    // Format 32 makes Xlib read an array of longs, whatever their size, which is why the address
    // of a Pixmap (an unsigned long) fits.
    XChangeProperty(pDisplay, nRoot, nAtom, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&nPixmap),
                    1);
  }
  XSetWindowBackgroundPixmap(pDisplay, nRoot, nPixmap);
  XClearWindow(pDisplay, nRoot);
  // Requests of different clients have no common order: the sync makes sure the root properties
  // are in place before xcompmgr connects.
  XSync(pDisplay, False);
  if (bCompositing) {
    if (!Test_n::HaveProgram("xcompmgr")) {
      error = "xcompmgr is not installed (scripts/setup installs it)";
      Stop();
      return false;
    }
    m_nCompositorPid = Spawn({ "xcompmgr" }, m_Name, -1);
    // A compositing manager for screen 0 owns this selection. Waiting for an owner means programs
    // started after Start find compositing already announced.
    Atom nSelection = XInternAtom(pDisplay, "_NET_WM_CM_S0", False);
    if (!WaitUntil([&] { return XGetSelectionOwner(pDisplay, nSelection) != None; }, 10000)) {
      error = "xcompmgr did not start";
      Stop();
      return false;
    }
  }
  return true;
}

// The connection closes while Xvfb still runs, since Xlib by default ends the whole process on a
// broken connection. Safe to repeat, and also used by Start to undo a partial start.
void XServer_c::Stop() {
  StopProcess(m_nCompositorPid);
  if (m_pDisplay != nullptr) XCloseDisplay(AsDisplay(m_pDisplay));
  m_pDisplay = nullptr;
  StopProcess(m_nXvfbPid);
}

Snapshot_s XServer_c::Snapshot(int nX, int nY, int nWidth, int nHeight) {
  Snapshot_s snapshot;
  Display* pDisplay = AsDisplay(m_pDisplay);
  if (pDisplay == nullptr) return snapshot;
  // The image of the root includes the windows above it. The rectangle must lie wholly on the
  // screen: 800 pixels from x = 481 would end at 1281, past 1280, and the result is an empty
  // snapshot, on which At must not be called.
  XImage* pImage = XGetImage(pDisplay, DefaultRootWindow(pDisplay), nX, nY, static_cast<unsigned>(nWidth),
                             static_cast<unsigned>(nHeight), AllPlanes, ZPixmap);
  if (pImage == nullptr) return snapshot;
  snapshot.m_nWidth = nWidth;
  snapshot.m_nHeight = nHeight;
  snapshot.m_Pixels.reserve(static_cast<size_t>(nWidth * nHeight));
  for (int y = 0; y < nHeight; ++y) {
    for (int x = 0; x < nWidth; ++x) {
      unsigned long nPixel = XGetPixel(pImage, x, y);
      snapshot.m_Pixels.push_back({ static_cast<uint8_t>((nPixel >> 16) & 0xFF),
                                    static_cast<uint8_t>((nPixel >> 8) & 0xFF), static_cast<uint8_t>(nPixel & 0xFF) });
    }
  }
  XDestroyImage(pImage);
  return snapshot;
}

bool XServer_c::FindWindow(const std::string& title, WindowFrame_s& frame) {
  Display* pDisplay = AsDisplay(m_pDisplay);
  if (pDisplay == nullptr) return false;
  Window nRoot = 0;
  Window nParent = 0;
  Window* pChildren = nullptr;
  unsigned int nCount = 0;
  // Lists direct children of the root only. No window manager is started here to wrap windows in
  // frames, so a program's window is such a child and its x and y are screen coordinates.
  if (XQueryTree(pDisplay, DefaultRootWindow(pDisplay), &nRoot, &nParent, &pChildren, &nCount) == 0) return false;
  bool bFound = false;
  for (unsigned int i = 0; i < nCount && !bFound; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(pDisplay, pChildren[i], &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (WindowTitle(pDisplay, pChildren[i]) != title) continue;
    // The frame is written only on a match; otherwise the caller's old values stay.
    frame = { pChildren[i], attributes.x, attributes.y, attributes.width, attributes.height };
    bFound = true;
  }
  if (pChildren != nullptr) XFree(pChildren);
  return bFound;
}

bool XServer_c::RequestClose(unsigned long nWindow) {
  Display* pDisplay = AsDisplay(m_pDisplay);
  if (pDisplay == nullptr) return false;
  XEvent event {};
  event.xclient.type = ClientMessage;
  event.xclient.window = nWindow;
  event.xclient.message_type = XInternAtom(pDisplay, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(pDisplay, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // True means the event was sent, not that the window closed; callers wait for the program to
  // end.
  bool bSent = XSendEvent(pDisplay, nWindow, False, NoEventMask, &event) != 0;
  XSync(pDisplay, False);
  return bSent;
}

// The arguments reach a shell unquoted, so quoting is up to the caller. Several xdotool commands
// can be chained in one call.
bool XServer_c::XDoTool(const std::string& arguments) {
  int nExitCode = -1;
  (void)Test_n::RunCommand("DISPLAY=" + m_Name + " xdotool " + arguments + " 2>&1", {}, &nExitCode);
  return nExitCode == 0;
}

bool Snapshot_s::WritePng(const std::string& path) const {
  // PNG integers are big-endian: 800 is written as the bytes 00 00 03 20.
  auto put32 = [](std::string& out, uint32_t nValue) {
    for (int nShift = 24; nShift >= 0; nShift -= 8) out.push_back(static_cast<char>((nValue >> nShift) & 0xFF));
  };
  // The length counts the data alone, while the checksum covers the type and the data.
  auto chunk = [&](std::string& out, const char* pzType, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(pzType, 4) + data;
    out += body;
    put32(out,
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  };
  std::string raw;
  for (int y = 0; y < m_nHeight; ++y) {
    // Each row starts with filter type 0 (unfiltered), so 800 by 600 gives 600 * (1 + 2400) =
    // 1440600 bytes.
    raw.push_back('\0');
    for (int x = 0; x < m_nWidth; ++x) {
      Rgb_s pixel = At(x, y);
      raw += { static_cast<char>(pixel.m_nRed), static_cast<char>(pixel.m_nGreen), static_cast<char>(pixel.m_nBlue) };
    }
  }
  uLongf nPacked = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(nPacked, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &nPacked, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK) {
    return false;
  }
  // compress replaced the worst-case bound with the real size; the unused tail must not enter the
  // chunk.
  packed.resize(nPacked);
  std::string header;
  put32(header, static_cast<uint32_t>(m_nWidth));
  put32(header, static_cast<uint32_t>(m_nHeight));
  // 8 bits per channel, colour type 2 (RGB), then the standard compression and filter methods and
  // no interlacing.
  header += { 8, 2, 0, 0, 0 };
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  FILE* pFile = std::fopen(path.c_str(), "wb");
  if (pFile == nullptr) return false;
  bool bOk = std::fwrite(png.data(), 1, png.size(), pFile) == png.size();
  // fclose comes first in the condition, so the file is closed even after a short write, and a
  // failed final flush counts as failure.
  return std::fclose(pFile) == 0 && bOk;
}

}  // namespace WindowTest_n
