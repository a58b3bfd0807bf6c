"""The pages the browser shows, and the small server of the live case.

Every page's script sets the window title to a value it computes, which
shows that a renderer started from the executable ran it. The busy page
then keeps its renderer's main thread busy for good. The opener page asks
the test's server for the current round and, each time it changes, opens a
window on a second page with "noopener": a new browsing context group, so
the second page gets a renderer process of its own.
"""

import http.server
import threading

# What the page's script computes in Chromium 66.0.3359.181 (CEF 3.3359).
EXPECTED_TITLE = "e2e-7006652-66.0.3359.181"
TITLE_PREFIX = "e2e-"

# The main page's heading, which a screenshot of the page must show
# legibly (screenshot.py).
HEADING = "Tessarin sub-process end-to-end page"

# The font the pages name first. A generic family alone is drawn
# differently under Wine: Chromium on Windows maps "sans-serif" to Arial,
# which a Wine prefix lacks, and text in the font it falls back to is
# laid out with no line height: every line of a block is drawn over the
# first. DejaVu Sans is a font that Linux and Wine (through fontconfig)
# both have, from Debian's fonts-dejavu-core.
PAGE_FONT = "28px 'DejaVu Sans', sans-serif"

_PAGE = """<!DOCTYPE html>
<html><head><title>loading</title></head>
<body style="font: """ + PAGE_FONT + """; background: #f4f0e6">
<h1>""" + HEADING + """</h1>
<p id="result">The script has not run.</p>
<script>
  var version = navigator.userAgent.match(/Chrome\\/([0-9.]+)/);
  var title = "e2e-" + (1234 * 5678) + "-" + (version ? version[1] : "none");
  document.getElementById("result").textContent =
      "The page's script ran in Chromium " + (version ? version[1] : "?") +
      "; its renderer is a secondary process started from the Tessarin" +
      " sub-process executable.";
  document.title = title;
</script>
%s
</body></html>
"""

_BUSY_SCRIPT = """<script>
  setTimeout(function () { for (;;) {} }, 300);
</script>"""

_OPENER_SCRIPT = """<script>
  var opened = 0;
  function poll() {
    fetch("/round", {cache: "no-store"}).then(function (response) {
      return response.text();
    }).then(function (text) {
      var round = parseInt(text, 10);
      if (round > opened) {
        opened = round;
        window.open("/second.html?round=" + round, "_blank", "noopener");
      }
    }).catch(function () {}).then(function () { setTimeout(poll, 200); });
  }
  poll();
</script>"""

_SECOND_PAGE = """<!DOCTYPE html>
<html><head><title>loading</title></head>
<body style="font: """ + PAGE_FONT + """; background: #e6f0f4">
<h1>Second page</h1>
<script>
  document.title = "second-" + location.search.replace(/\\D/g, "") + "-shown";
</script>
</body></html>
"""


def page(kind):
    """The main page's HTML for a case's page kind."""
    return _PAGE % {"title": "", "busy": _BUSY_SCRIPT,
                    "opener": _OPENER_SCRIPT}[kind]


def second_title(round_number):
    """The title of the second page opened in |round_number|."""
    return "second-%d-shown" % round_number


class RoundServer:
    """Serves the opener page and its second page on 127.0.0.1, and tells
    the page the current round."""

    def __init__(self):
        self.round = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.split("?")[0]
                if path == "/round":
                    body = str(server.round)
                elif path == "/page.html":
                    body = page("opener")
                elif path == "/second.html":
                    body = _SECOND_PAGE
                else:
                    self.send_error(404)
                    return
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      Handler)
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        daemon=True)
        self._thread.start()

    def url(self):
        return "http://127.0.0.1:%d/page.html" % self._httpd.server_port

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()
