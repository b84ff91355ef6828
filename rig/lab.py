"""A LAVA server, reached as lavacli reaches it: an identity of lavacli's configuration
($XDG_CONFIG_HOME/lavacli.yaml, else ~/.config/lavacli.yaml) names its XML-RPC address, the
user and the user's token. The token goes in each request's Authorization header and
nowhere else: never in an address we keep, a message or a log."""
import base64
import http.client
import os
import xmlrpc.client
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit, urlunsplit

from rig.errors import BadInput, RigError

# A job's states and healths, as the server names them.
FINISHED = "Finished"
COMPLETE, INCOMPLETE, CANCELED = "Complete", "Incomplete", "Canceled"
# Seconds one call to the server may take.
CALL_SECONDS = 60.0


def config_file() -> Path:
    return Path(os.path.expanduser(os.path.join(os.environ.get("XDG_CONFIG_HOME", "~/.config"),
                                                "lavacli.yaml")))


@dataclass(frozen=True)
class Identity:
    name: str
    uri: str                                    # the RPC address, no credentials in it
    username: str | None
    token: str | None = field(default=None, repr=False)

    @property
    def base(self) -> str:
        """The server's web address: the RPC address without its last part."""
        parts = urlsplit(self.uri)
        path = parts.path.rsplit("/", 1)[0] if parts.path.rstrip("/").endswith("RPC2") else ""
        return urlunsplit((parts.scheme, parts.netloc, path, "", ""))

    def job_url(self, job: int) -> str:
        return f"{self.base}/scheduler/job/{job}"


def identity(name: str) -> Identity:
    """lavacli's identity `name`; BadInput when there is none."""
    path = config_file()
    try:
        import yaml   # lavacli brings it
    except ImportError:
        raise RigError("--lava reads lavacli's identities: install lavacli (Debian package "
                       "lavacli)") from None
    try:
        config = yaml.safe_load(path.read_text(encoding="utf-8")) or {}
    except OSError as error:
        raise BadInput(f"--lava {name}: cannot read lavacli's identities in {path}: "
                       f"{error.strerror} (add one with `lavacli identities add`)") from None
    except yaml.YAMLError:
        raise BadInput(f"--lava {name}: {path} is not YAML") from None
    entry = config.get(name) if isinstance(config, dict) else None
    if not isinstance(entry, dict) or not isinstance(entry.get("uri"), str):
        raise BadInput(f"--lava {name}: no such identity in {path} "
                       "(add one with `lavacli identities add`)")
    parts = urlsplit(entry["uri"])
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise BadInput(f"--lava {name}: its uri is not an http(s) address")
    # An address written with user:token@ keeps them out of what we show.
    netloc = parts.hostname + (f":{parts.port}" if parts.port else "")
    uri = urlunsplit((parts.scheme, netloc, parts.path, parts.query, ""))
    username = entry.get("username", parts.username)
    token = entry.get("token", parts.password)
    return Identity(name, uri, None if username is None else str(username),
                    None if token is None else str(token))


class _Transport(xmlrpc.client.SafeTransport):
    """Plain or TLS as the address says, with the identity's credentials as a header."""

    def __init__(self, tls: bool, authorization: str | None):
        super().__init__()
        self.tls = tls
        self.authorization = authorization

    def make_connection(self, host):
        connection = (super().make_connection(host) if self.tls
                      else xmlrpc.client.Transport.make_connection(self, host))
        # A server that stops answering is an error, not a wait for ever.
        connection.timeout = CALL_SECONDS
        return connection

    def send_headers(self, connection, headers):
        if self.authorization is not None:
            headers = [*headers, ("Authorization", self.authorization)]
        super().send_headers(connection, headers)


class Server:
    def __init__(self, who: Identity):
        self.identity = who
        authorization = None
        if who.username is not None and who.token is not None:
            pair = f"{who.username}:{who.token}".encode()
            authorization = f"Basic {base64.b64encode(pair).decode()}"
        self._transport = _Transport(urlsplit(who.uri).scheme == "https", authorization)
        self._proxy = xmlrpc.client.ServerProxy(who.uri, transport=self._transport,
                                                allow_none=True)

    def call(self, method: str, *args):
        """One call; a failure as a RigError that names the server by its address alone."""
        target = self._proxy
        for part in method.split("."):
            target = getattr(target, part)
        try:
            return target(*args)
        except BaseException as error:
            # A call cut short (an interrupt, a dropped connection) leaves its connection
            # mid-request: the next call needs a new one.
            self._transport.close()
            raise self._failure(method, error) from None

    def _failure(self, method: str, error: BaseException) -> BaseException:
        where = f"the LAVA server at {self.identity.base}"
        if isinstance(error, xmlrpc.client.Fault):
            return RigError(f"{where} refused {method}: {error.faultString.strip()}")
        if isinstance(error, xmlrpc.client.ProtocolError):
            return RigError(f"{where} answered {method} with HTTP {error.errcode} {error.errmsg}")
        if isinstance(error, (OSError, xmlrpc.client.Error, http.client.HTTPException)):
            why = getattr(error, "strerror", None) or type(error).__name__
            return RigError(f"cannot reach {where}: {why}")
        return error

    def submit(self, definition: str) -> int:
        job = self.call("scheduler.jobs.submit", definition)
        return int(job[0] if isinstance(job, list) else job)

    def show(self, job: int) -> dict:
        return self.call("scheduler.jobs.show", str(job))

    def logs(self, job: int, start: int = 0) -> tuple[bool, str]:
        finished, data = self.call("scheduler.jobs.logs", str(job), start)
        return bool(finished), data.data.decode("utf-8", "replace")

    def cancel(self, job: int) -> None:
        self.call("scheduler.jobs.cancel", str(job))
