"""Faults at the storage boundary: the file or its directory changing under
an open database, writes refused by the disk, a process killed mid-stream,
stored values damaged by hand. Each fault must surface as a clear exception,
no committed record may be lost, and the next open must either load every
committed record or fail with an error that names the cause."""

import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import textwrap

import pytest
import tamsorn
from tamsorn import Tamsorn

MODULE_DIR = os.path.dirname(tamsorn.__file__)
COMMITTED = [("a", [1.0, 0.0], '{"n":1}'), ("b", [0.0, 1.0], None),
             ("c", [1.0, 1.0], '"text"')]


def fill(path):
    db = Tamsorn(path)
    for id_, vector, metadata in COMMITTED:
        db.insert(id_, vector, metadata)
    return db


def committed_listing():
    return [(id_, metadata) for id_, _, metadata in COMMITTED]


def run_child(body, *args, preexec_fn=None, module_dir=MODULE_DIR):
    """Runs `body` in a fresh interpreter that imports tamsorn from
    `module_dir`; returns the completed process (stdout and stderr as
    text)."""
    program = "import sys\nfrom tamsorn import Tamsorn\n" + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [module_dir] + env.get("PYTHONPATH", "").split(os.pathsep))
    return subprocess.run([sys.executable, "-c", program, *map(str, args)],
                          env=env, capture_output=True, text=True, timeout=120,
                          preexec_fn=preexec_fn)


def sqlite(path, statement):
    """Runs one statement with the sqlite3 command-line tool."""
    done = subprocess.run(["sqlite3", path, statement], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def value_column(path):
    columns = sqlite(path, "SELECT name FROM pragma_table_info('records')")
    key, value = columns.split()
    return key, value


# --- stored values damaged by hand -----------------------------------------

DAMAGED_VALUES = [
    # (SQL for the new value, what the error must say)
    ("'{\"id\":\"b\",\"vector\":[1.0'", "EOF while parsing a list"),
    ("'not json'", "expected ident"),
    ("X'FF00'", "expected value"),
    ("'{\"id\":\"b\"}'", "missing field `vector`"),
    ("'{\"id\":\"b\",\"vector\":[],\"timestamp\":-1}'",
     "invalid value: integer `-1`, expected u64"),
    ("''", "EOF while parsing a value at line 1 column 0"),
    ("5", "invalid type: integer `5`, expected struct Record"),
]


@pytest.mark.parametrize("damage, message", DAMAGED_VALUES)
def test_damaged_value_fails_the_open_and_repair_restores_every_record(
        tmp_path, damage, message):
    path = str(tmp_path / "db")
    fill(path)  # dropped at once, which closes the file
    key, value = value_column(path)
    original = sqlite(path, f"SELECT quote({value}) FROM records "
                            f"WHERE {key} = 'b'").strip()
    sqlite(path, f"UPDATE records SET {value} = {damage} WHERE {key} = 'b'")

    for _ in range(2):  # a failed open changes nothing, so it fails again
        with pytest.raises(RuntimeError) as failure:
            Tamsorn(path)
        assert str(failure.value).startswith(
            "Storage error: Serialization error: ")
        assert message in str(failure.value)

    sqlite(path, f"UPDATE records SET {value} = {original} WHERE {key} = 'b'")
    assert Tamsorn(path).get_all() == committed_listing()


def test_damaged_file_header_fails_the_open_naming_the_cause(tmp_path):
    path = str(tmp_path / "db")
    fill(path)
    with open(path, "r+b") as file:
        file.write(b"this is no database" * 5)
    with pytest.raises(RuntimeError) as failure:
        Tamsorn(path)
    assert str(failure.value) == (
        "Storage error: Database error: file is not a database")


# --- names in the schema that are not UTF-8 ---------------------------------

def add_schema_entry(path, placeholder_sql, name, sql):
    """Adds an entry named "placeholder" to the schema of the closed file at
    `path`, then gives it `name` and `sql`, bytes that SQLite keeps and
    quotes in its error texts as they are, UTF-8 or not."""
    connection = sqlite3.connect(path)
    try:
        connection.execute(placeholder_sql)
        connection.execute("PRAGMA writable_schema=ON")
        connection.execute(
            "UPDATE sqlite_schema SET name = CAST(?1 AS TEXT),"
            " sql = CAST(?2 AS TEXT) WHERE name = 'placeholder'", (name, sql))
        connection.commit()
    finally:
        connection.close()


def test_open_failing_on_a_name_that_is_not_utf8_raises_runtime_error(
        tmp_path):
    path = str(tmp_path / "db")
    fill(path)
    add_schema_entry(path, "CREATE INDEX placeholder ON records(value)",
                     b"m\xe9", b'CREATE INDEX "m\xe9" ON records(value')
    with pytest.raises(RuntimeError) as failure:
        Tamsorn(path)
    text = str(failure.value)
    assert text.startswith("Storage error: ")
    assert "malformed database schema (m\ufffd)" in text


def test_write_failing_on_a_name_that_is_not_utf8_raises_runtime_error(
        tmp_path):
    path = str(tmp_path / "db")
    Tamsorn(path).insert("a", [1.0])
    # A unique index over a value that every row shares: any second row
    # breaks it, and SQLite's text names the index.
    add_schema_entry(
        path, "CREATE UNIQUE INDEX placeholder ON records(key IS NOT NULL)",
        b"u\xe9", b'CREATE UNIQUE INDEX "u\xe9" ON records(key IS NOT NULL)')
    db = Tamsorn(path)
    error = runtime_error_text(lambda: db.insert("b", [2.0]))
    assert error == ("Storage error: Storage error: "
                     "UNIQUE constraint failed: index 'u\ufffd'")
    assert db.get_all() == [("a", None)]
    db = None
    assert Tamsorn(path).get_all() == [("a", None)]


# --- records the stored form cannot hold -------------------------------------

POISON = [
    ("nan", [float("nan")], None),
    ("infinity", [1.0, float("inf")], None),
    ("beyond float32", [1e39], None),
    ("metadata 127 deep", [1.0], "[" * 127 + "]" * 127),
]


@pytest.mark.parametrize("name, vector, metadata", POISON,
                         ids=[case[0] for case in POISON])
def test_record_that_could_not_be_read_back_is_refused(tmp_path, name, vector,
                                                        metadata):
    path = str(tmp_path / "db")
    db = fill(path)
    error = runtime_error_text(lambda: db.insert("poison", vector, metadata))
    assert error.startswith("Storage error: Serialization error: ")
    assert db.get_all() == committed_listing()
    db = None  # the last reference: closes the file
    assert Tamsorn(path).get_all() == committed_listing()


# --- the file and its directory changing under an open database --------------

MOVED = ("Storage error: Transaction error: "
         "the database file was moved or deleted after it was opened")


def runtime_error_text(call):
    """The text of the RuntimeError that `call` raises. The exception itself
    is not kept: its traceback would keep the database open."""
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return None


def refuses_writes_keeps_reads(db):
    assert runtime_error_text(lambda: db.insert("d", [1.0], None)) == MOVED
    assert runtime_error_text(lambda: db.delete("a")) == MOVED
    assert db.get_all() == committed_listing()
    assert db.search([1.0, 0.0], 1)[0][0] == "a"


def test_file_deleted_while_open_refuses_writes(tmp_path):
    # A commit into the unlinked file would be reported and then lost.
    path = str(tmp_path / "db")
    db = fill(path)
    os.unlink(path)
    refuses_writes_keeps_reads(db)
    db = None  # the last reference: closes the file
    assert Tamsorn(path).get_all() == []  # the path now names a new file


def test_file_renamed_while_open_keeps_every_record_in_the_moved_file(
        tmp_path):
    path, moved = str(tmp_path / "db"), str(tmp_path / "moved")
    db = fill(path)
    os.rename(path, moved)
    refuses_writes_keeps_reads(db)
    db = None  # the last reference: closes the file
    assert Tamsorn(moved).get_all() == committed_listing()
    assert Tamsorn(path).get_all() == []


# A hundred commits sit in the write-ahead log, which keeps the old name when
# the file is renamed; the refused write folds them into the moved file, and
# the process is killed before it could close.
RENAMED_THEN_KILLED = """
    import os, signal
    path, moved = sys.argv[1:]
    db = Tamsorn(path)
    for n in range(100):
        db.insert(f"r{n:03d}", [float(n), 1.0], None)
    os.rename(path, moved)
    try:
        db.insert("refused", [1.0], None)
    except RuntimeError as error:
        print(error, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
"""


def test_file_renamed_then_process_killed_keeps_every_record(tmp_path):
    path, moved = str(tmp_path / "db"), str(tmp_path / "moved")
    child = run_child(RENAMED_THEN_KILLED, path, moved)
    assert child.returncode == -signal.SIGKILL, child.stderr
    assert child.stdout == MOVED + "\n"
    assert [id_ for id_, _ in Tamsorn(moved).get_all()] == [
        f"r{n:03d}" for n in range(100)]


def test_directory_removed_while_open_refuses_writes(tmp_path):
    directory = tmp_path / "dir"
    directory.mkdir()
    path = str(directory / "db")
    db = fill(path)
    shutil.rmtree(directory)
    refuses_writes_keeps_reads(db)
    db = None  # the last reference: closes the file
    with pytest.raises(RuntimeError) as failure:
        Tamsorn(path)
    assert str(failure.value) == (
        "Storage error: Database error: I/O error: No such file or directory")


@pytest.fixture
def shared_dir():
    """A directory that an unprivileged child can use: permission bits do
    not bind root, so the read-only cases run as the user nobody."""
    directory = tempfile.mkdtemp(prefix="tamsorn-faults-")
    os.chmod(directory, 0o777)
    yield directory
    shutil.rmtree(directory, ignore_errors=True)


def as_nobody():
    os.setgid(65534)
    os.setuid(65534)


# Writes through the descriptor that is already open still commit; the file
# or directory mode only matters to the next open.
READ_ONLY_CHILD = """
    import os
    os.chdir(sys.argv[1])
    os.mkdir("dir")
    path = "dir/db"
    target = path if sys.argv[2] == "file" else "dir"
    db = Tamsorn(path)
    db.insert("a", [1.0], '{"n":1}')
    os.chmod(target, 0o555)
    db.insert("b", [2.0], None)
    print(db.get_all())
    db = None  # the last reference: closes the file
    try:
        print(Tamsorn(path).get_all())
    except RuntimeError as error:
        print(error)
    os.chmod(target, 0o755)
    print(Tamsorn(path).get_all())
"""

EVERY_RECORD = "[('a', '{\"n\":1}'), ('b', None)]"
READ_ONLY_CASES = [
    # (what is made read-only, what the open after the close gives)
    ("file", "Storage error: Database error: I/O error: Permission denied"),
    ("directory", EVERY_RECORD),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to become nobody")
@pytest.mark.parametrize("what, reopened", READ_ONLY_CASES)
def test_made_read_only_while_open(shared_dir, what, reopened):
    # The build tree may lie where nobody cannot reach (a private temporary
    # folder): the child imports a copy of the module.
    module_dir = os.path.join(shared_dir, "module")
    shutil.copytree(MODULE_DIR, module_dir)
    child = run_child(READ_ONLY_CHILD, shared_dir, what, preexec_fn=as_nobody,
                      module_dir=module_dir)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [EVERY_RECORD, reopened, EVERY_RECORD]


# --- the disk refusing writes, a process killed ------------------------------

STREAM_CHILD = """
    import os
    path = sys.argv[1]
    db = Tamsorn(path)
    for n in range(100000):
        try:
            db.insert(f"r{n:06d}", [float(n)] * 64, '{"pad":"' + "x" * 500 + '"}')
        except RuntimeError as error:
            print("refused", n, error, flush=True)
            break
        print("committed", n, flush=True)
    listed = [id_ for id_, _ in db.get_all()]
    print("listed", len(listed), flush=True)
"""


def limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a failed write, not death
    resource.setrlimit(resource.RLIMIT_FSIZE, (256 * 1024, 256 * 1024))


def committed_ids(output):
    return [f"r{int(line.split()[1]):06d}" for line in output.splitlines()
            if line.startswith("committed ")]


def test_disk_refusing_writes_mid_stream_loses_no_committed_record(tmp_path):
    path = str(tmp_path / "db")
    child = run_child(STREAM_CHILD, path, preexec_fn=limit_file_size)
    assert child.returncode == 0, child.stderr
    committed = committed_ids(child.stdout)
    assert committed, child.stdout[-2000:]
    refused = [line for line in child.stdout.splitlines()
               if line.startswith("refused ")]
    assert refused == [f"refused {len(committed)} "
                       "Storage error: Commit error: disk I/O error"]
    assert f"listed {len(committed)}" in child.stdout
    assert [id_ for id_, _ in Tamsorn(path).get_all()] == committed


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB file system, where mounting one is allowed."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount_point)],
        capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a small file system here")
    try:
        yield str(mount_point)
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


def test_full_disk_refuses_writes_and_loses_no_committed_record(small_disk):
    path = os.path.join(small_disk, "db")
    db, committed = Tamsorn(path), []
    while True:
        id_ = f"r{len(committed):06d}"
        error = runtime_error_text(
            lambda: db.insert(id_, [1.0] * 64, '"' + "x" * 500 + '"'))
        if error is not None:
            break
        committed.append(id_)
    full = "Storage error: Commit error: database or disk is full"
    assert committed and error == full
    # Even a delete needs room in the log, so it is refused as well.
    assert runtime_error_text(lambda: db.delete(committed[0])) == full
    assert [id_ for id_, _ in db.get_all()] == committed
    db = None  # the last reference: closes the file
    assert [id_ for id_, _ in Tamsorn(path).get_all()] == committed


def test_process_killed_mid_stream_loses_no_committed_record(tmp_path):
    path = str(tmp_path / "db")
    program = "import sys\nfrom tamsorn import Tamsorn\n" + textwrap.dedent(
        STREAM_CHILD)
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    child = subprocess.Popen([sys.executable, "-c", program, path], env=env,
                             stdout=subprocess.PIPE, text=True)
    # The kill comes after the 50th line, while the child goes on writing:
    # at some point of a later insert. Every line that the child printed
    # before it died is read, up to the end of the pipe.
    seen = []
    for line in child.stdout:
        seen.append(line)
        if len(seen) == 50:
            break
    child.send_signal(signal.SIGKILL)
    seen.append(child.stdout.read())
    child.stdout.close()
    assert child.wait() == -signal.SIGKILL
    acknowledged = committed_ids("".join(seen))
    assert len(acknowledged) >= 50
    reloaded = [id_ for id_, _ in Tamsorn(path).get_all()]
    # Exactly the acknowledged records, and perhaps the next one: the insert
    # in flight when the kill came, if it committed before it was printed.
    in_flight = f"r{len(acknowledged):06d}"
    assert reloaded in (acknowledged, acknowledged + [in_flight])
