"""A check that runs in a new interpreter: what an import or a call leaves
behind in a process is compared with what a process without it shows.

    found = new_interpreter.run('''
        import json, zerin
        print(json.dumps(...))
    ''')

The child inherits the environment (the sanitizers' runtimes included) and
prints its findings as JSON on its last line of output.
"""

import json
import subprocess
import sys
import textwrap


def start(source):
    """Runs `source` (dedented) in a new interpreter; its CompletedProcess."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)],
                          capture_output=True, text=True, timeout=120)


def run(source):
    """Runs `source` as `start` does, checks that it ended well and that no
    sanitizer reported, and returns the JSON of its last line of output."""
    result = start(source)
    assert result.returncode == 0, result.stderr[-4000:]
    assert "runtime error" not in result.stderr, result.stderr[-4000:]
    return json.loads(result.stdout.strip().splitlines()[-1])
