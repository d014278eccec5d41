import subprocess
import sys


def test_importing_the_package_loads_no_framework():
    code = ("import sys, quenfold, quenfold.faultbook, quenfold.sieveknobs; "
            "print(sorted(m for m in ('torch', 'tensorflow') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
