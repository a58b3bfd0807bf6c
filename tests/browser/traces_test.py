#!/usr/bin/env python3
"""The trace readers against small logs in the shapes strace and Wine
write, including the damaged and crashing ones a browser run seldom shows:
a profile write that is not a whole line must be reported, never dropped,
and a crash report must name the process of the thread it names."""

import pathlib
import tempfile
import unittest

import traces

WINE_LOG = """\
0104:0108:trace:process:NtCreateUserProcess L"Z:\\\\run\\\\sub\\\\subprocess.exe" \
pid 0000 tid 0000 handles 0/0 cmdline L"Z:\\\\run\\\\sub\\\\subprocess.exe \
--type=renderer" parent 0
0104:0108:trace:process:NtCreateUserProcess L"Z:\\\\run\\\\sub\\\\subprocess.exe" \
pid 01a4 tid 01a8 handles 0x1/0x2
[1216/101010.123:ERROR:gpu_init.cc(1)] a line of the browser's own
01a4:01a8:trace:profile:GetPrivateProfileStringW L"Live",L"Click",L"",\
03896268,30,L"Z:\\\\run\\\\sub\\\\Setting\\\\Tessarin.ini"
01a4:01a8:trace:profile:GetPrivateProfileStringW -> L"1"
01a4:01a8:trace:profile:WritePrivateProfileStringW (L"Live", L"ProcessId", \
L"420", L"Z:\\\\run\\\\sub\\\\Setting\\\\Tessarin.ini")
01a4:01a8:trace:profile:WritePrivateProfileStringW (L"Live", L"Click", \
L"0", L"Z:\\\\run\\\\sub\\\\Setting\\\\Tessarin.ini")
half a line01a4:01a8:trace:profile:WritePrivateProfileStringW (L"Live", \
L"Start", L"0", L"Z:\\\\run\\\\sub\\\\Setting\\\\Tessarin.ini")
0104:0110:trace:seh:dispatch_exception code=c0000005 flags=0 addr=7BC00000
wine: Unhandled page fault on read access to 00000000 at address 7BC00000 \
(thread 0110), starting debugger...
wine: Unhandled page fault on read access to 00000000 at address 7BC00000 \
(thread 0999), starting debugger...
"""


class WineLogTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.log = pathlib.Path(folder.name) / "host.log"
        self.log.write_text(WINE_LOG)

    def test_reads_creations_and_whole_writes_with_their_process(self):
        trace = traces.read_wine_log(self.log)
        self.assertEqual(trace.created, [
            (0x104, 0x1a4,
             "Z:\\run\\sub\\subprocess.exe --type=renderer")])
        self.assertEqual(
            [(w.windows_pid, w.key, w.value, w.path) for w in trace.writes],
            [(0x1a4, "ProcessId", "420",
              "Z:\\run\\sub\\Setting\\Tessarin.ini"),
             (0x1a4, "Click", "0", "Z:\\run\\sub\\Setting\\Tessarin.ini")])

    def test_reads_which_process_read_which_file(self):
        self.assertEqual(traces.read_wine_log(self.log).reads,
                         {0x1a4: {"Z:\\run\\sub\\Setting\\Tessarin.ini"}})

    def test_reports_a_write_that_is_not_a_whole_line(self):
        trace = traces.read_wine_log(self.log)
        self.assertEqual(len(trace.damaged), 1)
        self.assertTrue(trace.damaged[0].startswith("half a line"))

    def test_names_the_process_of_the_crashing_thread_where_known(self):
        crashes = traces.read_wine_log(self.log).crashes
        self.assertEqual([pid for _, pid, _ in crashes], [0x104, None])
        self.assertIn("(thread 0110)", crashes[0][0])
        self.assertEqual(WINE_LOG.encode().index(b"wine: Unhandled"),
                         crashes[0][2])

    def test_resolves_a_thread_where_its_report_stands(self):
        # Wine reuses IDs: thread 0110 of process 0104 crashes, and later
        # the same thread ID belongs to process 0200.
        log = self.log.with_name("reused.log")
        log.write_text(
            "0104:0110:trace:seh:dispatch_exception code=c0000005\n"
            "wine: Unhandled page fault (thread 0110), starting debugger\n"
            "0200:0110:trace:process:NtQueryInformationProcess ()\n")
        self.assertEqual([pid for _, pid, _ in
                          traces.read_wine_log(log).crashes], [0x104])


class StraceTest(unittest.TestCase):
    def test_reads_starts_ends_and_edits_per_process_file(self):
        with tempfile.TemporaryDirectory() as folder:
            prefix = pathlib.Path(folder) / "trace"
            pathlib.Path("%s.100" % prefix).write_text(
                'execve("/run/host/cefsimple", ["cefsimple", "--url=x"], '
                '0x7ff /* 3 vars */) = 0\n+++ exited with 0 +++\n')
            pathlib.Path("%s.101" % prefix).write_text(
                'execve("/run/sub/subprocess", ["/run/sub/subprocess", '
                '"--type=zygote"], 0x7ff /* 3 vars */) = 0\n'
                'openat(AT_FDCWD, "/run/sub/Setting/Tessarin.ini", '
                'O_RDONLY|O_NONBLOCK|O_CLOEXEC|O_NOCTTY) = 3\n'
                # Opened for writing, written through: an edit.
                'openat(AT_FDCWD, "/run/sub/Setting/Tessarin.ini", '
                'O_RDWR|O_NONBLOCK|O_CLOEXEC|O_NOCTTY) = 4\n'
                'pwrite64(4, "1234", 4, 31) = 4\n'
                # Opened for writing, nothing written: the descriptor comes
                # back for a file read only, whose write is no edit.
                'openat(AT_FDCWD, "/run/sub/Setting/Tessarin.ini", '
                'O_RDWR|O_NONBLOCK|O_CLOEXEC|O_NOCTTY) = 5\n'
                'openat(AT_FDCWD, "/etc/other", O_RDONLY|O_CLOEXEC) = 5\n'
                'pwrite64(5, "x", 1, 0) = -1 EBADF (Bad file descriptor)\n'
                'openat(AT_FDCWD, "/run/sub/missing", O_RDWR) = -1 ENOENT '
                '(No such file or directory)\n'
                '+++ killed by SIGTERM +++\n')
            # A thread of the browser: no start of its own.
            pathlib.Path("%s.102" % prefix).write_text(
                "+++ exited with 0 +++\n")
            trace = traces.read_strace(prefix)
        self.assertEqual(trace.started, {
            100: ("/run/host/cefsimple", ["cefsimple", "--url=x"]),
            101: ("/run/sub/subprocess",
                  ["/run/sub/subprocess", "--type=zygote"])})
        self.assertEqual(trace.ended, {100: "exited with 0",
                                       101: "killed by SIGTERM",
                                       102: "exited with 0"})
        self.assertEqual(trace.edits,
                         [(101, "/run/sub/Setting/Tessarin.ini")])
        self.assertEqual(trace.opened,
                         {101: {"/run/sub/Setting/Tessarin.ini", "/etc/other",
                                "/run/sub/missing"}})


if __name__ == "__main__":
    unittest.main()
