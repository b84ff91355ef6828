#!/usr/bin/env python3
"""Runs one fuzz target for a bounded time on its corpus in the build tree, seeded afresh
on every run. A finding fails the run and names the input that reproduces it.

    BRISEL_FUZZ_SECONDS=1200 ctest --test-dir build -L fuzz --output-on-failure
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

DEFAULT_SECONDS = 5
# An input that takes longer than this is reported as a hang.
INPUT_TIMEOUT_SECONDS = 10
# What libFuzzer may take beyond its time budget to stop.
OVERRUN_SECONDS = 300
# The formatter targets' inputs begin with the buffer's CHAR16 count; the tables' own buffers
# hold 128.
TABLE_BUFFER_CHARACTERS = 128

TABLE_ROW = re.compile(r"^\s*(AGREED|OWN|CUT)\((.*)\),\s*$")
CUT_SIZE = re.compile(r"^\s*CUT\((\d+),")
LITERAL = re.compile(r'(?<![A-Za-z0-9_])u?"((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(r"\\(u[0-9A-Fa-f]{4}|x[0-9A-Fa-f]+|[0-7]{1,3}|.)")
SIMPLE_ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


def unescape(body: str) -> str:
    """The text of a C string literal's body."""
    def one(match: re.Match) -> str:
        escape = match.group(1)
        if escape[0] in "ux":
            return chr(int(escape[1:], 16))
        if escape[0] in "01234567":
            return chr(int(escape, 8))
        return SIMPLE_ESCAPES.get(escape, escape)
    return ESCAPE.sub(one, body)


def table_formats(source: Path, agreed_only: bool) -> list[tuple[int, str]]:
    """(buffer size, text) for each string in the formatter test's table rows: the formats,
    and the expected texts and string arguments too, which are formats of plain text. With
    agreed_only, the formats of the rows checked against snprintf alone."""
    found = []
    for line in source.read_text(encoding="utf-8").splitlines():
        row = TABLE_ROW.match(line)
        if not row or (agreed_only and row.group(1) != "AGREED"):
            continue
        cut = CUT_SIZE.match(line)
        size = int(cut.group(1)) if cut else TABLE_BUFFER_CHARACTERS
        texts = [unescape(body) for body in LITERAL.findall(row.group(2))]
        found += [(size, text) for text in (texts[:1] if agreed_only else texts) if (size, text) not in found]
    if not found:
        raise SystemExit(f"run_fuzzer: no table rows found in {source}")
    return found


def format_seed(size: int, text: str, encoding: str) -> bytes | None:
    """A formatter target's input: the buffer size, the format and its terminator; the
    arguments that follow are left to the fuzzer (all zero)."""
    if encoding == "utf-16":
        body = text.encode("utf-16-le", "surrogatepass") + b"\0\0"
    else:
        try:
            body = text.encode("latin-1") + b"\0"
        except UnicodeEncodeError:
            return None
    return struct.pack("<H", size) + body


def write_seeds(options: argparse.Namespace, seeds: Path) -> int:
    count = 0
    for folder in options.seed_images:
        for image in sorted(Path(folder).rglob("*.efi")):
            if "CMakeFiles" not in image.parts:
                shutil.copyfile(image, seeds / f"image-{count}-{image.name}")
                count += 1
    if options.seed_images and count == 0:
        raise SystemExit(f"run_fuzzer: no .efi images in {' '.join(options.seed_images)} (build first)")
    if options.seed_mutations:
        # The checker's tests write each mutated image of their table into this folder.
        result = subprocess.run(
            [options.seed_mutations, "--gtest_filter=Mutations/*:Architectures/*"],
            env={**os.environ, "PECHECK_MUTATIONS_DIR": str(seeds)}, capture_output=True, text=True)
        if result.returncode != 0:
            raise SystemExit(f"run_fuzzer: {options.seed_mutations} failed writing the mutated images:\n"
                             f"{result.stdout[-4000:]}{result.stderr[-4000:]}")
    if options.seed_formats:
        for size, text in table_formats(Path(options.seed_formats), options.agreed_only):
            seed = format_seed(size, text, options.format_encoding)
            if seed is not None:
                (seeds / f"format-{count}").write_bytes(seed)
                count += 1
    return sum(1 for _ in seeds.iterdir())


def fuzz_seconds() -> int:
    text = os.environ.get("BRISEL_FUZZ_SECONDS", str(DEFAULT_SECONDS))
    if not text.isdigit() or int(text) == 0:
        raise SystemExit(f"run_fuzzer: BRISEL_FUZZ_SECONDS must be a positive whole number, not '{text}'")
    return int(text)


def fuzz(command: list[str], log_file, env: dict, seconds: int) -> int | None:
    """The fuzzer's exit status, None when it did not stop. libFuzzer reads its time limit in
    whole seconds past it (5 runs for 6); a SIGUSR1 ends it gracefully at the time given, with
    its final stats, and the limit stays as a backstop."""
    process = subprocess.Popen(command, stdout=log_file, stderr=subprocess.STDOUT, env=env)
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.send_signal(signal.SIGUSR1)
    try:
        return process.wait(timeout=OVERRUN_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


def stat(log: str, name: str) -> str:
    found = re.findall(rf"^stat::{name}:\s*(\d+)", log, re.MULTILINE)
    return found[-1] if found else "?"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fuzzer", required=True, help="the libFuzzer executable")
    parser.add_argument("--work-dir", required=True, type=Path, help="corpus, artifacts and log go here")
    parser.add_argument("--seed-images", nargs="*", default=[], help="folders whose .efi images seed the corpus")
    parser.add_argument("--seed-mutations", help="the pecheck test executable, to write its mutated images")
    parser.add_argument("--seed-formats", help="the formatter test whose table rows seed the corpus")
    parser.add_argument("--format-encoding", choices=["utf-16", "bytes"], default="utf-16")
    parser.add_argument("--agreed-only", action="store_true", help="only the rows checked against snprintf")
    options = parser.parse_args()

    seconds = fuzz_seconds()
    fuzzer = Path(options.fuzzer).resolve()
    if not os.access(fuzzer, os.X_OK):
        raise SystemExit(f"run_fuzzer: the fuzz target is not built: {fuzzer}")
    name = fuzzer.name
    options.work_dir = options.work_dir.resolve()
    corpus = options.work_dir / "corpus"
    artifacts = options.work_dir / "artifacts"
    for folder in (corpus, artifacts):
        folder.mkdir(parents=True, exist_ok=True)
    # Kept when the run fails; named for this run, as another may share the folder.
    log_path = options.work_dir / f"{name}-{os.getpid()}.log"
    before = set(artifacts.iterdir())

    # Seeds of this run alone: another run in this build tree may be reading its own.
    seeds = Path(tempfile.mkdtemp(prefix="seeds-", dir=options.work_dir))
    try:
        seed_count = write_seeds(options, seeds)
        command = [str(fuzzer), f"-max_total_time={seconds}", f"-timeout={INPUT_TIMEOUT_SECONDS}",
                   "-print_final_stats=1", f"-artifact_prefix={artifacts}/", str(corpus), str(seeds)]
        env = {**os.environ, "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1")}
        with open(log_path, "w", encoding="utf-8", errors="replace") as log_file:
            status = fuzz(command, log_file, env, seconds)
    finally:
        shutil.rmtree(seeds, ignore_errors=True)

    log = log_path.read_text(encoding="utf-8", errors="replace")
    found = sorted(set(artifacts.iterdir()) - before)
    if status != 0 or found:
        tail = "\n".join(log.splitlines()[-40:])
        print(f"{tail}\n\n{name}: ", end="")
        print("did not stop in time" if status is None else f"exited with status {status}", end="")
        print(f" (full log: {log_path})")
        for artifact in found:
            print(f"{name}: reproduce with: {fuzzer} {artifact}")
        return 1
    log_path.unlink()
    runs = stat(log, "number_of_executed_units")
    print(f"{name}: {runs} runs in {seconds} s, {stat(log, 'average_exec_per_sec')} per second; "
          f"{seed_count} seeds, corpus of {sum(1 for _ in corpus.iterdir())} inputs in {corpus}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
