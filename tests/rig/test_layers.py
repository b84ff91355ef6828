"""The rig's imports, read from its sources: no cycle among its modules, every import to the
module's own folder or a layer below, and no command importing another."""
import ast
import tempfile
import unittest
from pathlib import Path

RIG = Path(__file__).resolve().parents[2] / "rig"

# Top down: a module belongs to the first layer that names it, or its folder (a name ending
# in "."). The root's modules that the commands' shared layer does not name are the
# services every layer uses.
LAYERS = [
    ("commands", ("rig.commands.",)),
    ("what the commands share", ("rig.command", "rig.junit", "rig.batch", "rig.lava_job",
                                 "rig.lab_check")),
    ("faults", ("rig.faults.",)),
    ("machine", ("rig.machine.",)),
    ("shell", ("rig.shell.",)),
    ("verdict", ("rig.verdict.",)),
    ("services", ("rig.",)),
]
COMMANDS = "rig.commands."


def modules(root: Path) -> dict[str, Path]:
    found = {}
    for path in root.rglob("*.py"):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def imports(root: Path) -> dict[str, set[str]]:
    """Each module's imports of other modules of the rig, late ones included."""
    known = modules(root)
    graph = {}
    for name, path in known.items():
        targets = set()
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                targets |= {f"{node.module}.{alias.name}" if f"{node.module}.{alias.name}" in known
                            else node.module for alias in node.names}
            elif isinstance(node, ast.Import):
                targets |= {alias.name for alias in node.names}
        # A package's own __init__ runs first whatever is imported from it: no arrow of its own.
        graph[name] = {target for target in targets if target in known and target != name
                       and not name.startswith(target + ".") and target != "rig"}
    return graph


def cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One cycle of imports, first module repeated at its end, or None."""
    done, path = set(), []

    def visit(name: str) -> list[str] | None:
        if name in path:
            return path[path.index(name):] + [name]
        if name in done:
            return None
        path.append(name)
        for target in sorted(graph[name]):
            if (found := visit(target)) is not None:
                return found
        path.pop()
        done.add(name)
        return None

    for name in sorted(graph):
        if (found := visit(name)) is not None:
            return found
    return None


def layer(name: str) -> int:
    return next(index for index, (_, prefixes) in enumerate(LAYERS)
                if any(name == prefix or (prefix.endswith(".") and name.startswith(prefix))
                       for prefix in prefixes))


def upward(graph: dict[str, set[str]]) -> list[str]:
    """Imports that point up a layer, or from one command to another."""
    wrong = []
    for name, targets in sorted(graph.items()):
        for target in sorted(targets):
            if name.startswith(COMMANDS) and target.startswith(COMMANDS):
                wrong.append(f"{name} imports {target}, another command")
            elif layer(target) < layer(name):
                wrong.append(f"{name} ({LAYERS[layer(name)][0]}) imports {target} "
                             f"({LAYERS[layer(target)][0]}), a layer above it")
    return wrong


class Layers(unittest.TestCase):
    def test_the_rig(self):
        graph = imports(RIG)
        self.assertIsNone(cycle(graph))
        self.assertEqual(upward(graph), [])

    def test_a_cycle_and_a_command_importing_another_are_found(self):
        files = {
            "__init__.py": "",
            "errors.py": "from rig import paths\n",
            "paths.py": "def check():\n    from rig.errors import RigError\n",
            "commands/__init__.py": "",
            "commands/run.py": "from rig import errors\n",
            "commands/lava.py": "from rig.commands import run\n",
            "machine/__init__.py": "",
            "machine/boot.py": "from rig.shell import stick\n",
            "shell/__init__.py": "",
            "shell/stick.py": "from rig.machine.boot import boot\n",
        }
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder) / "rig"
            for name, text in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            graph = imports(root)
        self.assertEqual(cycle(graph), ["rig.errors", "rig.paths", "rig.errors"])
        self.assertEqual(upward(graph), [
            "rig.commands.lava imports rig.commands.run, another command",
            "rig.shell.stick (shell) imports rig.machine.boot (machine), a layer above it"])


if __name__ == "__main__":
    unittest.main()
