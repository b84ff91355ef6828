"""The machine's clock against a fake /proc: wall time less the longest wait of QEMU's
threads for a core, never going back, wall time where the kernel keeps no such figure."""
import tempfile
import unittest
from pathlib import Path

from rig.machine.machine_clock import MachineClock, run_delay

PID = 4242


class Host:
    """A wall clock and /proc/PID/task/*/schedstat, both set by the test."""

    def __init__(self, root: Path):
        self.root, self.now = root, 1000.0

    def thread(self, tid: int, waited_s: float, on_cpu_s: float = 0.5) -> None:
        folder = self.root / str(PID) / "task" / str(tid)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "schedstat").write_text(f"{int(on_cpu_s * 1e9)} {int(waited_s * 1e9)} 17\n")

    def gone(self, tid: int) -> None:
        folder = self.root / str(PID) / "task" / str(tid)
        (folder / "schedstat").unlink()
        folder.rmdir()

    def clock(self) -> MachineClock:
        return MachineClock(self.root, lambda: self.now)


class MachineClockTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.host = Host(Path(self._folder.name))

    def tearDown(self):
        self._folder.cleanup()

    def test_waits_for_a_core_are_not_the_machines(self):
        host = self.host
        host.thread(PID, 2.0)
        host.thread(PID + 1, 7.0)        # the vCPU: waited before the clock followed it too
        clock = host.clock()
        clock.follow(PID)
        start = clock()
        # (wall seconds later, seconds each thread waited by then, the machine's seconds)
        for wall, main, vcpu, machine in ((4.0, 2.0, 7.0, 4.0),      # an idle host
                                          (8.0, 2.5, 10.0, 5.0),     # the vCPU waited 3 of 4
                                          (9.0, 3.5, 10.0, 6.0),     # the main thread, less in all
                                          (12.0, 6.5, 10.0, 7.5),    # ... then more than the vCPU
                                          (20.0, 6.5, 10.0, 15.5)):  # halted: sleeping is time
            host.now = 1000.0 + wall
            host.thread(PID, main)
            host.thread(PID + 1, vcpu)
            self.assertAlmostEqual(clock() - start, machine, places=6, msg=f"at {wall} s")

    def test_never_goes_back(self):
        host = self.host
        host.thread(PID, 0.0)
        host.thread(PID + 1, 0.0)
        clock = host.clock()
        clock.follow(PID)
        start = clock()
        host.now += 5
        host.thread(PID + 1, 4.0)     # waited most, then ended: what it took stays taken
        self.assertAlmostEqual(clock() - start, 1.0)
        host.gone(PID + 1)
        host.now += 1
        self.assertAlmostEqual(clock() - start, 2.0)
        # Read again within READ_EVERY: the reading is kept, the wall time only added.
        host.thread(PID, 3.0)
        host.now += 0.001
        self.assertAlmostEqual(clock() - start, 2.001)
        # A figure that makes no sense, or a thread read as it ends, changes nothing.
        (host.root / str(PID) / "task" / str(PID) / "schedstat").write_text("garbage\n")
        host.now += 1
        self.assertAlmostEqual(clock() - start, 3.001)

    def test_a_new_process_carries_on(self):
        # A boot tried again follows a new QEMU: the clock neither goes back nor jumps.
        host = self.host
        host.thread(PID, 0.0)
        clock = host.clock()
        clock.follow(PID)
        start = clock()
        host.now += 10
        host.thread(PID, 6.0)
        self.assertAlmostEqual(clock() - start, 4.0)
        host.gone(PID)
        host.thread(PID, 50.0)        # the new process, its own figures
        clock.follow(PID)
        self.assertAlmostEqual(clock() - start, 4.0)
        host.now += 2
        host.thread(PID, 51.0)
        self.assertAlmostEqual(clock() - start, 5.0)

    def test_wall_time_without_figures(self):
        # No process followed, no schedstat (a kernel without it), or the process gone.
        host = self.host
        clock = host.clock()
        start = clock()
        host.now += 3
        self.assertAlmostEqual(clock() - start, 3.0)
        clock.follow(PID)
        host.now += 3
        self.assertAlmostEqual(clock() - start, 6.0)

    def test_run_delay(self):
        for line, seconds in (("918184 0 1\n", 0.0), ("5 2500000000 3", 2.5),
                              ("", None), ("1 2", None), ("1 -2 3", None), ("a b c", None)):
            self.assertEqual(run_delay(line), seconds, line)


if __name__ == "__main__":
    unittest.main()
