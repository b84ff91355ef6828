"""A whole LAVA lab on this machine for the tests: PostgreSQL from a private cluster, the
server (gunicorn), its publisher and scheduler, and one worker with two QEMU devices, every
one on 127.0.0.1 with ports chosen free at start, all state in one private folder.

    with Lab(parent) as lab:      # lab.identity, lab.environment (XDG_CONFIG_HOME for lavacli)
        ...

Every process it starts is stopped on every path: by the `with` block's end, and, should
the test die before it (SIGKILL from a time limit), by a reaper process that outlives it
and ends them once the test's pipe to it closes. Needs root (the database runs as postgres,
the server as lavaserver, as the packages set them up) and Debian's lava-server, lavacli and
postgresql. `python3 lava_lab.py [--hold] [--bench BUILD]` starts one and prints its
figures: its start and stop, and with --bench a check's wall time through it against
lava-run's and a local check's, and 4 and 8 providers on its two devices."""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xmlrpc.client
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from rig import lava_job  # noqa: E402

PACKAGES = "lava-server lavacli postgresql"
DEVICES = ("qemu-01", "qemu-02")
DEVICE_TYPE = "qemu"
IDENTITY = "brisel-lab"
USER = "brisel"
SERVER_USER = "lavaserver"
DATABASE_USER = "postgres"
# Bounded waits: the lab starts in 18-31 s here, a process stops in well under this.
READY_SECONDS = 120
STOP_SECONDS = 15
PING_SECONDS = 1
REAPER = Path(__file__).resolve().parent / "lava_reaper.py"
# The server reads a worker's dispatcher configuration from here alone.
DISPATCHER_CONFIGS = Path("/etc/lava-server/dispatcher.d")


def missing() -> str | None:
    """Why this machine cannot run a lab, or None."""
    for tool, package in (("lava-server", "lava-server"), ("lava-worker", "lava-dispatcher"),
                          ("lavacli", "lavacli"), ("gunicorn3", "lava-server")):
        if shutil.which(tool) is None:
            return f"{tool} not found (Debian packages {PACKAGES})"
    if postgres_bin() is None:
        return f"PostgreSQL's server not found (Debian packages {PACKAGES})"
    if os.geteuid() != 0:
        return "a LAVA lab runs its database and server under their own accounts: needs root"
    return None


def postgres_bin() -> Path | None:
    found = sorted(Path("/usr/lib/postgresql").glob("*/bin/postgres"))
    return found[-1].parent if found else None


def free_ports(count: int) -> list[int]:
    """Ports on 127.0.0.1 that nothing listens on now, each a different one."""
    sockets = []
    try:
        for _ in range(count):
            held = socket.socket()
            held.bind(("127.0.0.1", 0))
            sockets.append(held)
        return [held.getsockname()[1] for held in sockets]
    finally:
        for held in sockets:
            held.close()


class LabError(Exception):
    pass


class Lab:
    """A lab whose state folder is made in `parent`, a folder the database's and the
    server's accounts can reach."""

    def __init__(self, parent: Path, devices: tuple[str, ...] = DEVICES):
        self.parent = parent
        self.devices = devices
        self.processes: dict[str, subprocess.Popen] = {}
        self.state: Path | None = None
        self.reaper: subprocess.Popen | None = None
        self.figures: dict[str, float] = {}

    # --- start -------------------------------------------------------------------------

    def __enter__(self) -> "Lab":
        started = time.monotonic()
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        self.figures["start_seconds"] = time.monotonic() - started
        return self

    def __exit__(self, *_) -> None:
        self.stop()

    def _start(self) -> None:
        self.state = Path(tempfile.mkdtemp(prefix="lava-lab-", dir=self.parent))
        # The services run under their own accounts and must reach their folders.
        self.state.chmod(0o755)
        # A name of its own: two labs at once on this machine share /etc and the
        # dispatcher's download folder.
        self.worker = f"brisel-{self.state.name}"
        self.dispatcher_config = DISPATCHER_CONFIGS / f"{self.worker}.yaml"
        self.reaper = subprocess.Popen([sys.executable, str(REAPER), str(self.state),
                                        str(self.dispatcher_config)],
                                       stdin=subprocess.PIPE, start_new_session=True)
        (self.pg_port, self.http_port, self.event_port, self.ws_port) = free_ports(4)
        self.url = f"http://127.0.0.1:{self.http_port}"
        self._database()
        self._server_state()
        self._setup()
        self._services()
        self._wait_ready()

    def _folder(self, name: str, owner: str | None = None, mode: int = 0o755) -> Path:
        path = self.state / name
        path.mkdir(mode=mode)
        path.chmod(mode)
        if owner is not None:
            shutil.chown(path, owner, owner)
        return path

    def _spawn(self, name: str, argv: list[str], env: dict | None = None) -> subprocess.Popen:
        log = (self.state / "logs" / f"{name}.out").open("wb")
        with log:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                       stderr=subprocess.STDOUT, env=env, cwd=self.state,
                                       start_new_session=True)
        self.processes[name] = process
        # The reaper ends it should this process die first.
        self.reaper.stdin.write(f"{process.pid}\n".encode())
        self.reaper.stdin.flush()
        return process

    def _run(self, argv: list[str], env: dict | None = None, what: str = "",
             stdin: bytes | None = None) -> str:
        done = subprocess.run(argv, input=stdin, capture_output=True, env=env, cwd=self.state,
                              timeout=READY_SECONDS)
        if done.returncode:
            said = (done.stdout + done.stderr).decode(errors="replace")[-2000:]
            raise LabError(f"{what or argv[0]} exited {done.returncode}:\n{said}")
        return done.stdout.decode(errors="replace")

    def _database(self) -> None:
        logs = self._folder("logs", SERVER_USER, 0o1777)
        # Written by every server process, the set-up's (root) and gunicorn's (lavaserver).
        (logs / "django.log").touch(mode=0o644)
        shutil.chown(logs / "django.log", SERVER_USER, SERVER_USER)
        data = self._folder("pg", DATABASE_USER, 0o700)
        sockets = self._folder("pg-run", DATABASE_USER)
        self.db_password = secrets.token_hex(16)
        password_file = self.state / "pg-password"
        password_file.write_text(self.db_password + "\n")
        password_file.chmod(0o600)
        shutil.chown(password_file, DATABASE_USER, DATABASE_USER)
        as_postgres = ["setpriv", f"--reuid={DATABASE_USER}", f"--regid={DATABASE_USER}",
                       "--init-groups", "--"]
        bin_dir = postgres_bin()
        self._run([*as_postgres, str(bin_dir / "initdb"), "-D", str(data), "-U", "lava",
                   f"--pwfile={password_file}", "--auth-host=scram-sha-256",
                   "--auth-local=peer", "-E", "UTF8", "--no-sync"], what="initdb")
        password_file.unlink()
        # A test database: nothing in it outlives the lab, so it need not reach the disk.
        self._spawn("postgres", [*as_postgres, str(bin_dir / "postgres"), "-D", str(data),
                                 "-c", "listen_addresses=127.0.0.1", "-p", str(self.pg_port),
                                 "-k", str(sockets), "-c", "fsync=off",
                                 "-c", "synchronous_commit=off", "-c", "full_page_writes=off"])
        deadline = time.monotonic() + READY_SECONDS
        while subprocess.run(["pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.pg_port)],
                             timeout=10).returncode:
            self._alive()
            if time.monotonic() > deadline:
                raise LabError(f"PostgreSQL not ready in {READY_SECONDS} s")
            time.sleep(0.1)

    def _server_state(self) -> None:
        for name in ("media", "media/job-output"):
            self._folder(name, SERVER_USER)
        for name in ("devices", "device-types", "health-checks"):
            self._folder(name)
        self._folder("events", SERVER_USER)
        # Server job ids start at 1 as lava-run's do: the prefix keeps this lab's download
        # folders apart from every other job's on this machine.
        self.dispatcher_config.write_text(f"prefix: {self.worker}-\n")
        for device in self.devices:
            (self.state / "devices" / f"{device}.jinja2").write_text(lava_job.device_dict())
        self.server_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
            "DJANGO_SETTINGS_MODULE": "lava_server.settings.prod",
            "DATABASE_URL": f"postgres://lava:{self.db_password}@127.0.0.1:{self.pg_port}/postgres",
            "LAVA_SETTINGS_SECRET_KEY": secrets.token_hex(32),
            "LAVA_SETTINGS_MEDIA_ROOT": str(self.state / "media"),
            "LAVA_SETTINGS_DJANGO_LOGFILE": str(self.state / "logs" / "django.log"),
            "LAVA_SETTINGS_DEVICES_PATH": str(self.state / "devices"),
            "LAVA_SETTINGS_HEALTH_CHECKS_PATH": str(self.state / "health-checks"),
            "LAVA_YAML_SETTINGS_DEVICE_TYPES_PATHS":
                f'["{self.state / "device-types"}", "/usr/share/lava-server/device-types"]',
            "LAVA_SETTINGS_EVENT_SOCKET": f"tcp://127.0.0.1:{self.event_port}",
            "LAVA_SETTINGS_INTERNAL_EVENT_SOCKET": f"ipc://{self.state / 'events' / 'lava.events'}",
            "LAVA_YAML_SETTINGS_EVENT_NOTIFICATION": "true",
            # What the device dictionary tells U-Boot's boards by.
            "LAVA_YAML_SETTINGS_EXTRA_CONTEXT_VARIABLES": f'["{lava_job.FIRMWARE_VARIABLE}"]',
            # No worker registers itself: this lab's one is added below.
            "LAVA_YAML_SETTINGS_WORKER_AUTO_REGISTER": "false",
        }

    def _setup(self) -> None:
        self._run(["lava-server", "manage", "migrate", "--noinput"], self.server_env, "migrate")
        self.token = secrets.token_hex(32)
        self.worker_token = secrets.token_hex(16)
        # One interpreter for all of it; the secrets reach it by its environment, never its
        # command line.
        code = "\n".join([
            "import os",
            "from django.contrib.auth.models import User",
            "from linaro_django_xmlrpc.models import AuthToken",
            "from lava_scheduler_app.models import Device, DeviceType, Worker",
            f"user = User.objects.create_user({USER!r}, is_staff=True, is_superuser=True)",
            "user.set_unusable_password(); user.save()",
            "AuthToken.objects.create(user=user, secret=os.environ['LAB_TOKEN'])",
            f"kind = DeviceType.objects.create(name={DEVICE_TYPE!r})",
            f"worker = Worker.objects.create(hostname={self.worker!r}, token=os.environ['LAB_WORKER_TOKEN'])",
            *[f"Device.objects.create(hostname={device!r}, device_type=kind, worker_host=worker, "
              "state=Device.STATE_IDLE, health=Device.HEALTH_GOOD)" for device in self.devices],
        ])
        self._run(["lava-server", "manage", "shell"], {**self.server_env, "LAB_TOKEN": self.token,
                                                        "LAB_WORKER_TOKEN": self.worker_token},
                  "the lab's set-up", stdin=code.encode())
        config = self._folder("config", mode=0o700)
        lavacli = config / "lavacli.yaml"
        lavacli.touch(mode=0o600)
        lavacli.write_text(f"{IDENTITY}:\n  uri: {self.url}/RPC2\n  username: {USER}\n"
                           f"  token: {self.token}\n")
        worker_dir = self._folder("worker", mode=0o700)
        token_file = worker_dir / "token"
        token_file.touch(mode=0o600)
        token_file.write_text(self.worker_token)

    def _services(self) -> None:
        logs = self.state / "logs"
        manage = ["lava-server", "manage"]
        self._spawn("publisher", [*manage, "lava-publisher", "--host", "127.0.0.1",
                                  "--port", str(self.ws_port), "--level", "INFO",
                                  "--log-file", str(logs / "publisher.log")], self.server_env)
        self._spawn("gunicorn", ["gunicorn3", "lava_server.wsgi", "--bind",
                                 f"127.0.0.1:{self.http_port}", "-u", SERVER_USER, "-g", SERVER_USER,
                                 "--worker-class", "eventlet", "--workers", "2",
                                 "--log-file", str(logs / "gunicorn.log")], self.server_env)
        self._spawn("scheduler", [*manage, "lava-scheduler", "--event-url",
                                  f"tcp://127.0.0.1:{self.event_port}", "--level", "INFO",
                                  "--log-file", str(logs / "scheduler.log")], self.server_env)
        self._spawn("worker", ["lava-worker", "--name", self.worker, "--url", self.url,
                               "--ws-url", f"http://127.0.0.1:{self.ws_port}/ws/",
                               "--token-file", str(self.state / "worker" / "token"),
                               "--worker-dir", str(self.state / "worker"), "--level", "DEBUG",
                               # How soon it tells the server a job has ended: its default
                               # 20 s would be most of a check's time.
                               "--ping-interval", str(PING_SECONDS),
                               "--log-file", str(logs / "worker.log")],
                    {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"})

    def _alive(self) -> None:
        for name, process in self.processes.items():
            if process.poll() is not None:
                tail = "".join(path.read_text(errors="replace")[-2000:]
                               for path in sorted((self.state / "logs").glob(f"{name}.*")))
                raise LabError(f"the lab's {name} exited {process.returncode}:\n{tail}")

    def server(self) -> xmlrpc.client.ServerProxy:
        return xmlrpc.client.ServerProxy(f"http://{USER}:{self.token}@127.0.0.1:{self.http_port}/RPC2",
                                         allow_none=True)

    def _wait_ready(self) -> None:
        """The server answers and the worker is online: jobs submitted now are run."""
        deadline = time.monotonic() + READY_SECONDS
        while True:
            self._alive()
            try:
                if self.server().scheduler.workers.show(self.worker)["state"] == "Online":
                    return
            except (OSError, xmlrpc.client.Error):
                pass
            if time.monotonic() > deadline:
                raise LabError(f"the lab's worker not online in {READY_SECONDS} s")
            time.sleep(0.2)

    @property
    def environment(self) -> dict[str, str]:
        """What a command that talks to the lab with lavacli's identity needs."""
        return {"XDG_CONFIG_HOME": str(self.state / "config")}

    # --- stop --------------------------------------------------------------------------

    def stop(self) -> None:
        started = time.monotonic()
        if self.reaper is not None:
            # The reaper stops them all, its way on every path: closing its pipe is the word.
            self.reaper.stdin.close()
            try:
                self.reaper.wait(timeout=STOP_SECONDS * 3)
            except subprocess.TimeoutExpired:
                self.reaper.kill()
            self.reaper = None
        for process in self.processes.values():
            if process.poll() is None:
                process.kill()
            process.wait()
        self.processes.clear()
        if self.state is not None:
            shutil.rmtree(self.state, ignore_errors=True)
        self.figures["stop_seconds"] = time.monotonic() - started


def timed(argv: list[str], env: dict | None = None) -> float:
    started = time.monotonic()
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=600)
    if done.returncode not in (0, 3):
        raise LabError(f"{' '.join(argv[:4])}... exited {done.returncode}:\n{done.stderr[-2000:]}")
    return time.monotonic() - started


def bench(build: Path, lab: "Lab") -> None:
    """A check's wall time through the lab against lava-run and a check here, and several
    providers on the lab's two devices."""
    env = {**os.environ, **lab.environment}
    check = [sys.executable, str(ROOT / "rig/commands/check.py"), "--build-dir", str(build)]
    providers = sorted((build / "ia32" / "providers").glob("Print9*.efi"))
    # Those that end their job early or late would measure themselves, not the lab.
    quick = [path for path in providers if path.stem not in ("Print9Hang", "Print9Slow",
                                                             "Print9SpinsNamed", "Print9FakesCrashThenHangs",
                                                             "Print9EntryFails")]
    sample = build / "ia32" / "providers" / "Print9Sample.efi"
    figures = {"check, local (saved machine)": timed([*check, "--provider", str(sample)]),
               "check, local (full boot)": timed([*check, "--provider", str(sample), "--fresh"])}
    with tempfile.TemporaryDirectory() as folder:
        job = Path(folder) / "job"
        subprocess.run([sys.executable, str(ROOT / "rig/commands/lava.py"), "--build-dir", str(build),
                        "--check", "--provider", str(sample), "--out", str(job)],
                       check=True, capture_output=True, timeout=120)
        figures["lava-run of the same job"] = timed(
            ["lava-run", "--job-id", str(os.getpid()), "--output-dir", str(job / "out"),
             "--device", str(job / "device.yaml"), str(job / "job.yaml")])
    figures["check --lava, 1 provider"] = timed([*check, "--lava", IDENTITY, "--provider", str(sample)], env)
    for count in (4, 8):
        given = [arg for path in quick[:count] for arg in ("--provider", str(path))]
        seconds = timed([*check, "--lava", IDENTITY, *given], env)
        figures[f"check --lava, {count} providers on {len(lab.devices)} devices"] = seconds
        figures[f"  jobs per minute ({count})"] = count * 60 / seconds
    for name, value in figures.items():
        print(f"{name:<48} {value:6.1f}" + ("" if "per minute" in name else " s"))


def main() -> int:
    hold = "--hold" in sys.argv
    build = Path(sys.argv[sys.argv.index("--bench") + 1]) if "--bench" in sys.argv else None
    if reason := missing():
        print(f"SKIP: {reason}", file=sys.stderr)
        return 77
    with Lab(Path(tempfile.gettempdir())) as lab:
        print(f"lab ready in {lab.figures['start_seconds']:.1f} s at {lab.url}", flush=True)
        if build is not None:
            bench(build.resolve(), lab)
        if hold:
            print(f"XDG_CONFIG_HOME={lab.state / 'config'} lavacli -i {IDENTITY} ...; Ctrl-C stops it",
                  flush=True)
            try:
                signal.pause()
            except KeyboardInterrupt:
                pass
    print(f"lab stopped in {lab.figures['stop_seconds']:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
