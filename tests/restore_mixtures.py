"""Restores of a directory database put together from copies taken along
its history. A directory is taken through writes of every kind, automatic
checkpoints (a small upkeep size), compactions and reopenings; after every
step each of its files is copied as it stands (wal.old and the checkpoint's
temporary files included, as a backup of the live directory would hold
them) and the answers of the live database are noted. A twin built by the
same steps and another database are taken along alike.

A restore is a directory made of one step's copy with some files swapped
for those of other copies (of this directory, the twin or the other
database) or left out, manifest.json among them. Opening it must either
answer as one of the noted states, or be refused with an error that names
one of the files that differ from the step's copy, and then leave every
file as it was (bytes, names and modification times).

Diverged takes two copies of one backup through histories of one shape, so
that their generations have the same numbers, and restores one's copies
with the other's files; RemoteRestores puts restores on an object store as
a producer uploads them and opens them there."""
import json
import os
import random
import shutil
import stat

from velkora import DB

from doc_workload import INDEXES, QUESTIONS, STAMPS, WORDS, row


def steps(seed, tag, count, indexes=True):
    """`count` steps of one directory's history: each a statement, a put
    (a tuple), "compact" or "reopen" (after the index declarations, with
    `indexes`). Keys begin with `tag`."""
    rng = random.Random(seed)
    out = list(INDEXES) if indexes else []
    keys = 60
    for i in range(count):
        op = rng.randrange(20)
        if op < 8:
            chosen = dict.fromkeys(f"{tag}{rng.randrange(keys)}" for _ in range(rng.randint(1, 8)))
            out.append("INSERT INTO docs (_key, n, title, body, tag, emb) VALUES " +
                       ", ".join(row(rng, k) for k in chosen))
        elif op == 8:
            lon, lat = round(rng.uniform(2, 3), 3), round(rng.uniform(48, 49), 3)
            doc = {"_collection": "docs", "n": rng.randrange(50), "title": rng.choice(WORDS),
                   "body": "put " + rng.choice(WORDS), "geo": {"type": "Point", "coordinates": [lon, lat]}}
            out.append(("put", f"docs/{tag}{rng.randrange(keys)}", json.dumps(doc)))
        elif op in (9, 10):
            out.append(f"UPDATE docs SET n = {rng.randrange(50)}, title = 'upd {rng.choice(WORDS)}' "
                       f"WHERE n = {rng.randrange(50)}")
        elif op == 11:
            out.append(f"UPDATE docs SET emb = [{rng.uniform(-1, 1):.2f}, 0.5, 0.25] "
                       f"WHERE _key = '{tag}{rng.randrange(keys)}'")
        elif op == 12:
            out.append(f"DELETE FROM docs WHERE n = {rng.randrange(50)}")
        elif op in (13, 14):
            out.append(f"INSERT ('docs/{tag}{rng.randrange(keys)}')-[:e {{w: {rng.randrange(9)}}}]->"
                       f"('docs/{tag}{rng.randrange(keys)}')")
        elif op == 15:
            out.append("compact")
        elif op == 16:
            out.append("reopen")
        else:
            chosen = dict.fromkeys(f"{tag}{rng.randrange(keys)}" for _ in range(rng.randint(4, 16)))
            out.append("INSERT INTO docs (_key, n, title, body, tag, emb) VALUES " +
                       ", ".join(row(rng, k) for k in chosen))
    return out


def answers(db, keys):
    out = {"count": db.node_count(), "edges": db.edge_count()}
    for q in QUESTIONS:
        rows = []
        for h in db.query(q):
            p = json.loads(h.payload) if h.payload is not None else None
            if isinstance(p, dict):
                p = {k: v for k, v in p.items() if k not in STAMPS}
            rows.append((h.slug, p))
        out[q] = rows if "ORDER BY" in q else sorted(rows, key=json.dumps)
    got = {}
    for k in keys:
        text = db.get(k)
        if text is not None:
            p = json.loads(text)
            got[k] = {n: v for n, v in p.items() if n not in STAMPS}
    out["get"] = got
    return json.dumps(out, sort_keys=True)


def copy_files(src, dst):
    """Every file of `src` as it stands (a file gone meanwhile is left out)."""
    os.makedirs(dst)
    for name in sorted(os.listdir(src)):
        try:
            shutil.copyfile(os.path.join(src, name), os.path.join(dst, name))
        except FileNotFoundError:
            pass


class Lineage:
    """A directory taken through `steps`, copied after each: copies[i] and
    states[i] are the files and the answers after step i."""

    def __init__(self, root, name, seed, tag, count, keys, start=None):
        self.dir = os.path.join(root, name)
        self.copies = []
        self.states = []
        # A history that goes on from the directory `start` (a backup).
        if start is not None:
            shutil.copytree(start, self.dir)
        db = DB(self.dir)
        try:
            for i, step in enumerate(steps(seed, tag, count, indexes=start is None)):
                if step == "compact":
                    db.compact()
                elif step == "reopen":
                    db.close()
                    db = DB(self.dir)
                elif isinstance(step, tuple):
                    db.put(step[1], step[2])
                else:
                    db.execute(step)
                if start is None and i < len(INDEXES) - 1:
                    continue
                copy = os.path.join(root, "copies", name, str(len(self.copies)))
                copy_files(self.dir, copy)
                self.copies.append(copy)
                self.states.append(answers(db, keys))
        finally:
            db.close()


def file_states(d):
    """Every entry of `d` (the lock file aside): a file's bytes and
    modification time, another entry's kind and time."""
    out = {}
    for name in sorted(os.listdir(d)):
        if name == "db.lock":
            continue
        p = os.path.join(d, name)
        st = os.lstat(p)
        if stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                out[name] = (f.read(), st.st_mtime_ns)
        else:
            out[name] = (stat.S_IFMT(st.st_mode), st.st_mtime_ns)
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class Restores:
    """The histories of one directory, its twin and another database, and
    the restores made of their copies."""

    def __init__(self, root, seed, count):
        self.root = root
        self.keys = [f"docs/{t}{i}" for t in ("a", "b") for i in range(60)]
        self.own = Lineage(root, "own", seed, "a", count, self.keys)
        self.twin = Lineage(root, "twin", seed, "a", count, self.keys)
        self.other = Lineage(root, "other", seed + 1, "b", count, self.keys)
        self.known = set(self.own.states) | set(self.twin.states) | set(self.other.states)
        self.names = sorted({n for lin in (self.own, self.twin, self.other) for c in lin.copies
                             for n in os.listdir(c)} - {"db.lock"})
        self.made = 0
        self.counts = {"opened": 0, "refused": 0}
        self.faults = []

    def sources(self):
        return [(lin, i) for lin in (self.own, self.twin, self.other) for i in range(len(lin.copies))]

    def check(self, base, changes, known=None):
        """Opens the copy `base` with `changes` (name -> source copy, or
        None to leave the file out) and holds the result to the rules: it
        answers as one of the `known` states (by default any noted one)."""
        known = self.known if known is None else known
        self.made += 1
        d = os.path.join(self.root, "restores", str(self.made))
        copy_files(base, d)
        for name, source in changes.items():
            p = os.path.join(d, name)
            if os.path.exists(p):
                os.remove(p)
            if source is not None and os.path.exists(os.path.join(source, name)):
                shutil.copyfile(os.path.join(source, name), p)
        at_fault = {n for n in changes if read(os.path.join(d, n)) != read(os.path.join(base, n))}
        label = f"restore {self.made}: {os.path.relpath(base, self.root)} with " + ", ".join(
            f"{n} from {os.path.relpath(s, self.root) if s else 'nowhere'}" for n, s in sorted(changes.items()))
        before = file_states(d)
        fault = None
        try:
            db = DB(d)
        except OSError as e:
            self.counts["refused"] += 1
            if file_states(d) != before:
                fault = f"{label}: the refused opening changed files ({e})"
            elif not any(n in str(e) for n in at_fault):
                fault = f"{label}: refused naming none of {sorted(at_fault)}: {e}"
        else:
            try:
                got = answers(db, self.keys)
                self.counts["opened"] += 1
                if got not in known:
                    fault = f"{label}: answers as no noted state"
            except OSError as e:
                # A read the opening did not make refuses, naming the file.
                self.counts["refused on reading"] = self.counts.get("refused on reading", 0) + 1
                if "payloads.bin" not in str(e):
                    fault = f"{label}: {e}"
            finally:
                db.close()
        if fault is None:
            shutil.rmtree(d)
        else:
            self.faults.append(fault)
        return fault

    def unchanged(self):
        """Every copy opens as it stands and answers as its step."""
        for lin in (self.own, self.other):
            for copy, state in zip(lin.copies, lin.states):
                d = os.path.join(self.root, "restores", "as-is")
                copy_files(copy, d)
                try:
                    db = DB(d)
                except OSError as e:
                    self.faults.append(f"{copy} as it stands: refused: {e}")
                else:
                    try:
                        if answers(db, self.keys) != state:
                            self.faults.append(f"{copy} as it stands: answers otherwise")
                    finally:
                        db.close()
                shutil.rmtree(d)

    def one_file_swaps(self, rng, count):
        """`count` restores of a step's copy with one file from another
        source, or left out."""
        for _ in range(count):
            base = rng.choice(self.own.copies)
            name = rng.choice(self.names)
            lin, i = rng.choice(self.sources())
            source = None if rng.random() < 0.15 else lin.copies[i]
            self.check(base, {name: source})

    def mixtures(self, rng, count):
        """`count` restores of a step's copy with several files from
        random sources (mostly other steps of the same directory), with and
        without manifest.json."""
        for _ in range(count):
            base = rng.choice(self.own.copies)
            changes = {}
            for name in rng.sample(self.names, rng.randint(2, 6)):
                r = rng.random()
                if r < 0.7:
                    changes[name] = rng.choice(self.own.copies)
                elif r < 0.8:
                    changes[name] = rng.choice(self.twin.copies)
                elif r < 0.9:
                    changes[name] = rng.choice(self.other.copies)
                else:
                    changes[name] = None
            if rng.random() < 0.3:
                changes["manifest.json"] = None
            self.check(base, changes)


class Diverged(Restores):
    """Two copies X and Y of one backup, written on apart by histories of
    one shape (the same statements on other keys: their compactions and
    checkpoints fall alike, so their generations have the same numbers),
    and the restores of X's copies with files of Y's."""

    def __init__(self, root, seed, count):
        self.root = root
        self.keys = [f"docs/{t}{i}" for t in ("a", "x", "y") for i in range(60)]
        backup = Lineage(root, "backup", seed, "a", count // 3, self.keys)
        self.own = Lineage(root, "x", seed + 1, "x", count, self.keys, start=backup.dir)
        self.other = Lineage(root, "y", seed + 1, "y", count, self.keys, start=backup.dir)
        self.twin = self.other
        self.x_known = set(self.own.states) | set(backup.states)
        self.known = self.x_known | set(self.other.states)
        self.names = sorted({n for lin in (self.own, self.other) for c in lin.copies for n in os.listdir(c)} -
                            {"db.lock"})
        self.made = 0
        self.counts = {"opened": 0, "refused": 0}
        self.faults = []

    def swaps(self, rng, count):
        """Each file of Y's copy put into X's copy of the same step (then
        `count` random ones of any step); X answers as itself or is
        refused."""
        for i, (x, y) in enumerate(zip(self.own.copies, self.other.copies)):
            for name in sorted(os.listdir(y)):
                if name != "db.lock" and read(os.path.join(x, name)) != read(os.path.join(y, name)):
                    self.check(x, {name: y})
        for _ in range(count):
            i = rng.randrange(len(self.own.copies))
            j = min(len(self.other.copies) - 1, max(0, i + rng.randint(-2, 2)))
            changes = {n: self.other.copies[j] for n in rng.sample(self.names, rng.randint(1, 4))}
            if rng.random() < 0.3:
                changes["manifest.json"] = None
            self.check(self.own.copies[i], changes)


# What a producer uploads of a directory: no lock, log or leftovers.
def uploadable(name):
    return name not in ("db.lock", "wal.log", "wal.old", "compact.pending") and not name.endswith(".tmp")


class RemoteRestores:
    """The restores of `restores` put on an object store (moto's S3 server)
    as a producer uploads them: the files a manifest lists, the appended
    ones cut to their listed size, with or without payloads.crc (and its
    entry). Each opening answers as a noted state or is refused naming a
    changed object (payloads.bin on a later read)."""

    def __init__(self, restores, s3, endpoint, key):
        self.r = restores
        self.s3 = s3
        self.endpoint = endpoint
        self.key = key
        self.made = 0
        self.counts = {"opened": 0, "refused": 0, "refused on reading": 0}

    def files(self, base, changes, without_sums):
        out = {}
        for name in os.listdir(base):
            if uploadable(name):
                out[name] = read(os.path.join(base, name))
        for name, source in changes.items():
            out.pop(name, None)
            body = read(os.path.join(source, name)) if source is not None else None
            if body is not None and uploadable(name):
                out[name] = body
        if "manifest.json" not in out:
            return None
        try:
            manifest = json.loads(out["manifest.json"])
            segments = manifest["segments"]
            for seg in segments:
                if seg["name"] in out and isinstance(seg.get("size"), int):
                    out[seg["name"]] = out[seg["name"]][:seg["size"]]
            if without_sums:
                out.pop("payloads.crc", None)
                manifest["segments"] = [seg for seg in segments if seg["name"] != "payloads.crc"]
                out["manifest.json"] = json.dumps(manifest).encode()
        except (ValueError, KeyError, TypeError):
            pass
        return out

    def check(self, base, changes, known=None):
        known = self.r.known if known is None else known
        without_sums = self.made % 2 == 1
        files = self.files(base, changes, without_sums)
        if files is None:
            return None
        self.made += 1
        prefix = f"m{self.made}"
        for name, body in files.items():
            self.s3.put_object(Bucket="bkt", Key=f"{prefix}/{name}", Body=body)
        changed = {n for n in changes if files.get(n) != read(os.path.join(base, n))}
        if without_sums:
            changed |= {"payloads.crc", "manifest.json"}
        label = (f"remote {self.made} ({'without' if without_sums else 'with'} payloads.crc): "
                 f"{os.path.relpath(base, self.r.root)} with " +
                 ", ".join(f"{n} from {os.path.relpath(s, self.r.root) if s else 'nowhere'}"
                           for n, s in sorted(changes.items())))
        fault = None
        try:
            db = DB.open_s3(f"s3://bkt/{prefix}", self.key["AccessKeyId"], self.key["SecretAccessKey"], "us-east-1",
                            1 << 20, endpoint=self.endpoint, allow_http=True)
        except OSError as e:
            self.counts["refused"] += 1
            # A manifest of another copy is what every object is held to.
            if "manifest.json" not in changed and not any(n in str(e) for n in changed):
                fault = f"{label}: refused naming none of {sorted(changed)}: {e}"
        else:
            try:
                got = answers(db, self.r.keys)
                self.counts["opened"] += 1
                if got not in known:
                    fault = f"{label}: answers as no noted state"
            except OSError as e:
                self.counts["refused on reading"] += 1
                if "payloads.bin" not in str(e):
                    fault = f"{label}: {e}"
            finally:
                db.close()
        for name in files:
            self.s3.delete_object(Bucket="bkt", Key=f"{prefix}/{name}")
        if fault is not None:
            self.r.faults.append(fault)
        return fault

    def mixtures(self, rng, count, diverged=False):
        """`count` restores as Restores.one_file_swaps and .mixtures make
        them (for Diverged, X's copies with Y's files), on the store."""
        r = self.r
        for _ in range(count):
            base = rng.choice(r.own.copies)
            if diverged:
                i = r.own.copies.index(base)
                j = min(len(r.other.copies) - 1, max(0, i + rng.randint(-2, 2)))
                changes = {n: r.other.copies[j] for n in rng.sample(r.names, rng.randint(1, 3))}
                self.check(base, changes)
                continue
            changes = {}
            for name in rng.sample(r.names, rng.randint(1, 5)):
                lin, i = rng.choice(r.sources())
                changes[name] = None if rng.random() < 0.1 else lin.copies[i]
            self.check(base, changes)
