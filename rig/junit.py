"""A command's results as JUnit XML, the report format GitLab, Jenkins and GitHub's test
report actions read: one testsuite per provider and architecture, one testcase per check.
Suites name the command and the provider by its path as given, so that two providers of one
file name, or a run and a check of one provider, never fold into one suite.

Every name, detail and output goes into the document through ElementTree, which escapes it;
characters XML cannot carry at all (most control characters, unpaired surrogates) are
written as \\xNN or \\uNNNN first, so a provider's stray output cannot make the file
unreadable."""
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path

from rig.errors import RigError
from rig.paths import replace_whole
from rig.verdict.check_lines import Check
from rig.version import VERSION

# What a check's result becomes: passed (no child element), a <failure>, or a <skipped>.
PASSED = ("pass", "info")
FAILED = "fail"
SKIPPED = "skipped"


@dataclass(frozen=True)
class Case:
    name: str
    result: str             # pass, info, fail or skipped, as the check command names them
    detail: str | None = None
    seconds: float = 0.0    # the wall time it took, as measured


@dataclass
class Suite:
    """One provider on one architecture. `error` set means the boot failed and no verdict
    came: the suite is then one errored testcase named `error_case`."""
    name: str               # "check drivers/my.efi on IA32": the command, then the table's subject
    classname: str          # how CI systems group the cases: "brisel.check.ia32.drivers/my_efi"
    cases: list[Case] = field(default_factory=list)
    error: str | None = None
    error_case: str = "boot"
    output: str | None = None   # the suite's <system-out>: what the probe printed, say
    seconds: float = 0.0
    properties: dict[str, str] = field(default_factory=dict)


def classname(command: str, arch: str, subject: str) -> str:
    # Jenkins reads the dots of a classname as package separators.
    return ".".join(("brisel", command, arch, subject.replace(".", "_")))


def suite_name(command: str, arch: str, subject: str) -> str:
    return f"{command} {subject} on {arch.upper()}"


def xml_text(text: str) -> str:
    """`text` with every character XML 1.0 cannot hold, even escaped, spelled out."""
    out = []
    for char in text:
        code = ord(char)
        allowed = (char in "\t\n\r" or 0x20 <= code <= 0xD7FF or 0xE000 <= code <= 0xFFFD
                   or 0x10000 <= code <= 0x10FFFF)
        out.append(char if allowed else f"\\u{code:04X}" if code > 0xFF else f"\\x{code:02X}")
    return "".join(out)


def _element(parent: ET.Element | None, tag: str, text: str | None = None,
             **attributes: str) -> ET.Element:
    attrs = {key: xml_text(str(value)) for key, value in attributes.items()}
    element = ET.Element(tag, attrs) if parent is None else ET.SubElement(parent, tag, attrs)
    if text is not None:
        element.text = xml_text(text)
    return element


def _counts(suite: Suite) -> dict[str, int]:
    if suite.error is not None:
        return {"tests": 1, "failures": 0, "errors": 1, "skipped": 0}
    return {"tests": len(suite.cases),
            "failures": sum(case.result == FAILED for case in suite.cases),
            "errors": 0,
            "skipped": sum(case.result == SKIPPED for case in suite.cases)}


def document(suites: list[Suite], name: str) -> bytes:
    """The whole report: a <testsuites> holding each suite, totals on every level."""
    totals = {"tests": 0, "failures": 0, "errors": 0, "skipped": 0}
    root = _element(None, "testsuites", name=name)
    for suite in suites:
        counts = _counts(suite)
        for key, value in counts.items():
            totals[key] += value
        node = _element(root, "testsuite", name=suite.name, **{k: str(v) for k, v in counts.items()},
                        time=f"{suite.seconds:.3f}")
        properties = _element(node, "properties")
        for key, value in {**suite.properties, "brisel-version": VERSION}.items():
            _element(properties, "property", name=key, value=value)
        if suite.error is not None:
            case = _element(node, "testcase", name=suite.error_case, classname=suite.classname,
                            time=f"{suite.seconds:.3f}")
            first = suite.error.splitlines()[0] if suite.error else "the boot failed"
            _element(case, "error", suite.error, message=first, type="boot")
        for case in ([] if suite.error is not None else suite.cases):
            node_case = _element(node, "testcase", name=case.name, classname=suite.classname,
                                 time=f"{case.seconds:.3f}")
            if case.result == FAILED:
                _element(node_case, "failure", case.detail or "", message=case.detail or case.name,
                         type=FAILED)
            elif case.result == SKIPPED:
                _element(node_case, "skipped", message=case.detail or "not run")
            elif case.result not in PASSED:
                raise ValueError(f"check {case.name}: unknown result {case.result!r}")
            elif case.detail:
                _element(node_case, "system-out", case.detail)
        if suite.output is not None:
            _element(node, "system-out", suite.output)
    for key, value in totals.items():
        root.set(key, str(value))
    root.set("time", f"{sum(suite.seconds for suite in suites):.3f}")
    tree = ET.ElementTree(root)
    ET.indent(tree)
    data = ET.tostring(root, encoding="utf-8", xml_declaration=True) + b"\n"
    # A reader turns a bare CR in text into LF; the probe's CR LF line ends are kept as
    # written. (ElementTree already writes CR in an attribute as a reference.)
    return data.replace(b"\r", b"&#13;")


def write(path: Path, suites: list[Suite], name: str) -> None:
    """Writes the report whole or not at all: a CI job that reads it while another command
    writes it sees the old one or the new one, never half of either. A link is followed,
    a pipe written into."""
    data = document(suites, name)
    try:
        replace_whole(path, data)
    except OSError as error:
        raise RigError(f"cannot write the JUnit report {path}: {error.strerror or error}") from None


def check_suite(arch: str, subject: str, provider: str | None, checks: list[Check] | None,
                error: str | None, seconds: float, unit: str | None = None,
                check_seconds: dict[str, float] | None = None) -> Suite:
    """One provider's check as a JUnit testsuite: a testcase per check, each with the time
    the checker took to settle it, or the failed boot when there is no verdict."""
    properties = {"arch": arch, "provider": provider or ""}
    if unit:
        properties["buffer-size-unit"] = unit
    times = check_seconds or {}
    return Suite(suite_name("check", arch, subject), classname("check", arch, subject),
                 [Case(check.name, check.result, check.detail, times.get(check.name, 0.0))
                  for check in checks or []],
                 error=None if checks is not None else (error or "no verdict"),
                 seconds=seconds, properties=properties)
