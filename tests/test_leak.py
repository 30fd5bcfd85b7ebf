"""No reference or memory leak across many calls, under the development mode
with warnings as errors."""
import subprocess
import sys
import textwrap

LOOP = textwrap.dedent("""
    import gc, sys, tracemalloc
    import velkora

    db = velkora.DB()
    key, missing, doc = "users/k", "users/none", '{"_collection":"users","n":1}'

    def calls(n):
        for _ in range(n):
            db.put(key, doc)
            db.get(key)
            db.get(missing)
            db.contains(key)
            db.contains(missing)
            for bad in ((key, "{"), (1, doc)):
                try:
                    db.put(*bad)
                except (OSError, TypeError):
                    pass
            try:
                db.query("SELECT * FROM users", [1, "a", [0.5]])
            except OSError:
                pass

    calls(1000)
    gc.collect()
    refs = (sys.getrefcount(key), sys.getrefcount(missing), sys.getrefcount(doc))
    objects = len(gc.get_objects())
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    calls(100_000)
    gc.collect()
    after = tracemalloc.take_snapshot()
    growth = sum(d.size_diff for d in after.compare_to(before, "filename"))
    print(growth, len(gc.get_objects()) - objects,
          (sys.getrefcount(key), sys.getrefcount(missing), sys.getrefcount(doc)) == refs)
""")


def test_no_leak_across_100000_calls():
    out = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", LOOP],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    growth, new_objects, refs_same = out.stdout.split()
    assert int(growth) < 64 * 1024, out.stdout
    assert int(new_objects) < 100, out.stdout
    assert refs_same == "True"
