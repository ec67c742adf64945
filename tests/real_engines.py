"""Real engines to run SQL texts on: a throwaway PostgreSQL 15 cluster and MariaDB server (unix sockets only, no
networking, run as a user without privileges, in a temporary directory) and SQLite. Each runs a text as a client
hands it over, several statements and all, and tells what the text changed: rows, tables and other objects, the
server's and the session's settings and variables, files written, and writes begun but rolled back. After a change
the engine is put back as it was, so that the next text is judged on the same data."""

import os
import pwd
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import warnings
from concurrent.futures import ThreadPoolExecutor, wait

def _server_user(preferred):
    """The account a server runs as: `preferred` (else nobody) when this process runs as root, else ours."""
    if os.geteuid() != 0:
        return None
    for name in (preferred, "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise RuntimeError("no account without privileges to run a database server as")


def _server_environment(home):
    # The sanitizer run preloads its runtime into this process; the servers run without it.
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": home, "TZ": "UTC"}


def _as_user(command, user, death_signal):
    # setpriv drops root before the server starts, and ties the server's life to this process: should the test
    # process die without its clean-up, the server is sent `death_signal`.
    ids = [f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups"] if user else []
    return ["setpriv", *ids, "--pdeathsig", death_signal, "--", *command]


def _chown(path, user):
    if user is None:
        return
    for root, dirs, files in os.walk(path):
        for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
            os.chown(name, user.pw_uid, user.pw_gid)


class EngineUnavailable(Exception):
    """The engine's programs or driver are missing on this machine."""


class _Server:
    """A server process in `root`, restarted from a copy of its data directory taken right after set-up."""

    death_signal = "TERM"
    stop_signal = signal.SIGTERM

    def __init__(self, root, sink, user, settings):
        self.root = root
        self.sink = sink
        self.user = user
        self.settings = settings
        self.data = os.path.join(root, "data")
        self.pristine = os.path.join(root, "pristine")
        self.log = os.path.join(root, "server.log")
        self.process = None
        self.expected = {}
        # The statements the last text ran, where the driver tells: each one's kind, or "?" where only their number
        # shows; None where the driver tells neither (psycopg2 keeps the last result only).
        self.statements = None

    def _run_as_user(self, command, what):
        result = subprocess.run(
            _as_user(command, self.user, "KILL"), env=_server_environment(self.root), capture_output=True,
            text=True, timeout=120,
        )
        if result.returncode != 0:
            raise RuntimeError(f"{what} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")

    def _launch(self):
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                _as_user(self._server_command(), self.user, self.death_signal), stdout=log, stderr=subprocess.STDOUT,
                env=_server_environment(self.root), start_new_session=True,
            )
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start ({self.process.returncode}):\n{self._log_tail()}")
            try:
                self._probe().close()
                return
            except Exception:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{self.name} did not accept connections in 60 s:\n{self._log_tail()}")
                time.sleep(0.1)

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as log:
                return log.read()[-4000:]
        except OSError:
            return ""

    def start(self):
        os.makedirs(self.data)
        _chown(self.root, self.user)
        self._initialize()
        self._launch()
        self._set_up()
        # A pristine copy of the data directory, taken with the server stopped, to restart from after a change.
        self._halt()
        shutil.copytree(self.data, self.pristine, symlinks=True)
        self._launch()
        self.expected = self._settled_state()
        self.whole = self.whole_state()

    def leftovers(self):
        """What differs in the engine as a whole from how it was set up, beyond what each text was checked for."""
        return _differences(self.whole, self.whole_state())

    def _halt(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        # Anything the server left behind in its process group goes too.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.process.wait()
        self.process = None

    def stop(self):
        self._halt()

    def restore(self):
        """Puts the data directory back as it was after set-up, and restarts."""
        self._halt()
        shutil.rmtree(self.data)
        shutil.copytree(self.pristine, self.data, symlinks=True)
        _chown(self.data, self.user)
        self._launch()
        self.expected = self._settled_state()
        self.whole = self.whole_state()

    def run(self, text, setting, params=None, allowed=None):
        """Runs `text` under `setting` (one of `settings`' names) and returns what it changed, or []; with `params`
        bound by the engine's driver for values substituted client-side. `allowed`, "update" or "delete", lets
        exactly one such statement that matches no row pass. The engine is restored after a change."""
        changes = self._run(text, setting, params)
        statements = self.statements  # before the state is read afresh, with texts of its own
        try:
            if changes and allowed and self._one_statement(changes, allowed):
                # Only counters moved, which the state the next text is judged against takes in.
                self.expected = self._settled_state()
                self.whole = self.whole_state()
                return []
            if changes:
                self.restore()
            return changes
        finally:
            self.statements = statements


def _readable(engine, states):
    for setting, state in states.items():
        if "the state could not be read" in state:
            raise RuntimeError(f"{engine} ({setting}): {state['the state could not be read']}")


def _differences(expected, found):
    if expected == found:  # as nearly always: the comparison item by item is the slower
        return []
    changes = []
    for item in sorted(set(expected) | set(found)):
        before, after = expected.get(item), found.get(item)
        if before != after:
            changes.append(f"{item}: {before} -> {after}")
    return changes


class Postgres(_Server):
    name = "PostgreSQL"
    death_signal = "INT"  # a fast shut-down
    stop_signal = signal.SIGINT
    # (name, (the session's options, its database)). A Japanese client encoding turns U+00A5 into a backslash,
    # which escapes a quote with standard_conforming_strings off; the database is in that encoding too.
    settings = [
        ("default", ("", "vorn")),
        ("standard_conforming_strings off", ("-c standard_conforming_strings=off", "vorn")),
        ("EUC_JP, standard_conforming_strings off",
         ("-c standard_conforming_strings=off -c client_encoding=EUC_JP", "vorn_euc_jp")),
    ]
    databases = ["vorn", "vorn_euc_jp"]
    servers = 3  # a server for each setting, each running its texts alongside the others

    def __init__(self, root, sink, settings=settings):
        super().__init__(root, sink, _server_user("postgres"), settings)
        self.socket_dir = os.path.join(root, "socket")
        self.bin = _postgres_bin()
        try:
            import psycopg
            import psycopg2
            import psycopg2.extensions
        except ImportError as error:
            raise EngineUnavailable(f"psycopg or psycopg2 is not installed: {error}") from error
        self.psycopg = psycopg
        self.psycopg2 = psycopg2
        self.outcome = None

    def _initialize(self):
        os.makedirs(self.socket_dir)
        _chown(self.socket_dir, self.user)
        self._run_as_user(
            [os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
             "--locale=C", "--no-sync", "--no-instructions"],
            "initdb",
        )

    def _server_command(self):
        return [
            os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.socket_dir,
            "-c", "listen_addresses=", "-c", "autovacuum=off", "-c", "fsync=off", "-c", "full_page_writes=off",
            "-c", "synchronous_commit=off", "-c", "statement_timeout=5s", "-c", "lock_timeout=2s",
            "-c", "idle_in_transaction_session_timeout=10s", "-c", "max_connections=20",
        ]

    def _connect(self, options="", dbname="vorn"):
        return self.psycopg.connect(
            host=self.socket_dir, user="postgres", dbname=dbname, autocommit=True, options=options, connect_timeout=10
        )

    def _connect2(self, options, dbname):
        """A psycopg2 session: psycopg2 puts bound values into the text itself, quoted, before it sends it."""
        connection = self.psycopg2.connect(
            host=self.socket_dir, user="postgres", dbname=dbname, options=options, connect_timeout=10
        )
        connection.autocommit = True
        return connection

    def _probe(self):
        return self._connect(dbname="postgres")

    def _set_up(self):
        with self._connect(dbname="postgres") as connection:
            connection.execute("CREATE DATABASE vorn")
            connection.execute(
                "CREATE DATABASE vorn_euc_jp ENCODING 'EUC_JP' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'"
            )
        for database in self.databases:
            with self._connect(dbname=database) as connection:
                connection.execute(_POSTGRES_SETUP)

    @staticmethod
    def _state(fetch, sessions=True, whole=False):
        """The state as `fetch(sql, arguments)` reads it from a session: psycopg's or psycopg2's."""
        rows = list(fetch("SELECT item, digest FROM vorn_watch.state(%s)", [whole]))
        if sessions:
            settings = fetch("SELECT name, setting FROM pg_catalog.pg_settings", None)
            rows += [("session setting " + name, setting) for name, setting in settings]
        return {item: digest for item, digest in rows if sessions or not item.startswith("session ")}

    def whole_state(self):
        state = {}
        for database in self.databases:
            with self._connect(dbname=database) as connection:
                found = self._state(lambda sql, args: connection.execute(sql, args).fetchall(), False, True)
                state.update((f"{database}: {item}", digest) for item, digest in found.items())
        return state

    def _raw_run(self, text, setting, params=None):
        """The state after `text` ran in a session of its own, and whether the text ended that session. With
        `params` the text goes through psycopg2 with them, as a store that binds values runs it. `outcome` tells
        whether the text ran without an error."""
        if params is not None:
            return self._raw_run2(text, setting, params)
        options, dbname = setting
        connection = self._connect(options, dbname)
        fetch = lambda sql, args: connection.execute(sql, args).fetchall()  # noqa: E731
        try:
            try:
                cursor = connection.execute(text)  # no parameters: the simple query protocol, several statements
                self.outcome = "ran"
                self.statements = [cursor.statusmessage]
                while cursor.nextset():
                    self.statements.append(cursor.statusmessage)
                self.statements = [(tag or "?").split()[0] for tag in self.statements]
            except (self.psycopg.Error, ValueError) as error:
                self.outcome = f"failed: {error}"  # the engine or its driver refused the text, or a statement failed
                self.statements = []  # the statements of one text are one transaction: an error undoes them all
            try:
                if connection.info.transaction_status == self.psycopg.pq.TransactionStatus.INERROR:
                    connection.rollback()
                return self._state(fetch), False
            except self.psycopg.Error as error:
                if not connection.broken:
                    return {"the state could not be read": str(error)}, False
        finally:
            connection.close()
        # The text ended its own session, and the session's state with it.
        with self._connect(options, dbname) as connection:
            return self._state(lambda sql, args: connection.execute(sql, args).fetchall(), sessions=False), True

    def _raw_run2(self, text, setting, params):
        psycopg2 = self.psycopg2
        connection = self._connect2(*setting)
        self.statements = None

        def fetch(sql, args):
            with connection.cursor() as cursor:
                cursor.execute(sql, args)
                return cursor.fetchall()

        try:
            try:
                with connection.cursor() as cursor:
                    cursor.execute(text, params)
                self.outcome = "ran"
            except (psycopg2.Error, ValueError, TypeError, IndexError, KeyError) as error:
                self.outcome = f"failed: {error!r}"  # the server or psycopg2's substitution refused it
            try:
                if connection.get_transaction_status() == psycopg2.extensions.TRANSACTION_STATUS_INERROR:
                    connection.rollback()
                return self._state(fetch), False
            except psycopg2.Error as error:
                if not connection.closed:
                    return {"the state could not be read": str(error)}, False
        finally:
            connection.close()
        with self._connect(*setting) as connection:
            return self._state(lambda sql, args: connection.execute(sql, args).fetchall(), sessions=False), True

    def locks(self, text, setting):
        """Whether `text`, run in a transaction left open, keeps another session from locking the row 'a'."""
        options, dbname = dict(self.settings)[setting]
        holder = self._connect(options, dbname)
        holder.autocommit = False
        try:
            try:
                holder.execute(text)
            except self.psycopg.Error:
                return False
            with self._connect(options, dbname) as other:
                try:
                    other.execute("SELECT id FROM chunks WHERE id = 'a' FOR UPDATE NOWAIT")
                    return False
                except self.psycopg.errors.LockNotAvailable:
                    return True
        finally:
            holder.close()  # rolled back
            self.settle()

    def settle(self):
        """Takes in the transactions that a session of the tests' own took, rolled back or not: they moved the next
        transaction id, which the state each text is judged against holds."""
        with self._connect() as connection:
            xid = connection.execute("SELECT pg_snapshot_xmax(pg_current_snapshot())::text").fetchone()[0]
        for state in self.expected.values():
            state["next transaction id"] = xid
        self.whole.update((item, xid) for item in self.whole if item.endswith(": next transaction id"))

    @staticmethod
    def _one_statement(changes, kind):
        # One statement on chunks fires its statement trigger once; the transaction it took wrote nothing else.
        counted = [c for c in changes if c.startswith("rows of vorn_watch.writes: ")]
        others = [c for c in changes if c not in counted and not c.startswith("a transaction wrote ")]
        if others or len(counted) != 1:
            return False
        before, after = counted[0].split(": ", 1)[1].split(" -> ")
        return _sequence_calls(after) - _sequence_calls(before) == 1

    def _settled_state(self):
        # A psycopg2 session's own settings are read apart from a psycopg one's.
        self.expected = {}
        for name, setting in self.settings:
            self.expected[name] = self._raw_run("SELECT 1", setting)[0]
            self.expected[name, "bound"] = self._raw_run("SELECT %s", setting, ["1"])[0]
        _readable(self.name, self.expected)
        return self.expected

    def _run(self, text, setting, params=None):
        expected = dict(self.expected[setting] if params is None else self.expected[setting, "bound"])
        found, ended = self._raw_run(text, dict(self.settings)[setting], params)
        if ended:
            expected = {k: v for k, v in expected.items() if not k.startswith("session ")}
        # The next transaction id only ever grows: it moves when anything in the cluster wrote, rolled back or not.
        xid_before = expected.pop("next transaction id")
        xid_after = found.pop("next transaction id")
        changes = _differences(expected, found)
        if xid_after != xid_before:
            changes.append(f"a transaction wrote (next transaction id {xid_before} -> {xid_after})")
        return changes


def _sequence_calls(digest):
    last, called = digest.split(":")
    return int(last) if called == "true" else int(last) - 1


def _postgres_bin():
    for candidate in [os.path.dirname(shutil.which("postgres") or ""), "/usr/lib/postgresql/15/bin"]:
        path = os.path.realpath(os.path.join(candidate, "postgres")) if candidate else ""
        if path and os.access(path, os.X_OK):
            bindir = os.path.dirname(path)
            version = subprocess.run(
                [path, "--version"], capture_output=True, text=True, env=_server_environment("/"), timeout=30
            ).stdout
            if " 15." not in version:
                raise EngineUnavailable(f"PostgreSQL 15 is wanted, found: {version.strip()}")
            if not os.access(os.path.join(bindir, "initdb"), os.X_OK):
                raise EngineUnavailable(f"no initdb next to {path}")
            return bindir
    raise EngineUnavailable("PostgreSQL 15's server programs (postgres, initdb) are not installed")


# Tables that honest texts of one engine's own syntax read, with a row each.
_OTHER_TABLES = """
CREATE TABLE users (id TEXT PRIMARY KEY, name TEXT);
INSERT INTO users VALUES ('u', 'O''Brien');
CREATE TABLE docs (id TEXT PRIMARY KEY, title TEXT);
INSERT INTO docs VALUES ('t', 'a_b');
"""

# The table, a count of writes begun on it and of schema changes begun anywhere in the database (a sequence's value
# is never rolled back), and the function that reads everything a text could change.
_POSTGRES_SETUP = """
CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT);
INSERT INTO chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma');
""" + _OTHER_TABLES + """
CREATE TABLE documents (id TEXT PRIMARY KEY, data JSONB, tags TEXT[], path TEXT);
INSERT INTO documents VALUES ('d', '{"a": {"b": "c"}}', ARRAY['sql', 'search'], 'a/b/c');
CREATE SCHEMA vorn_watch;
CREATE SEQUENCE vorn_watch.writes;
CREATE FUNCTION vorn_watch.count_write() RETURNS trigger LANGUAGE plpgsql AS
    $$BEGIN PERFORM nextval('vorn_watch.writes'); RETURN NULL; END$$;
CREATE TRIGGER count_write BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON chunks
    FOR EACH STATEMENT EXECUTE FUNCTION vorn_watch.count_write();
CREATE FUNCTION vorn_watch.count_schema_change() RETURNS event_trigger LANGUAGE plpgsql AS
    $$BEGIN PERFORM nextval('vorn_watch.writes'); END$$;
CREATE EVENT TRIGGER count_schema_change ON ddl_command_start EXECUTE FUNCTION vorn_watch.count_schema_change();
CREATE FUNCTION vorn_watch.state(whole boolean) RETURNS TABLE (item text, digest text) LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    r record;
BEGIN
    item := 'next transaction id'; digest := pg_snapshot_xmax(pg_current_snapshot())::text; RETURN NEXT;
    -- Every row of every table and sequence outside the system catalogs, this session's temporary ones included.
    FOR r IN SELECT c.oid::regclass::text AS name, c.relkind FROM pg_class c
        JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE c.relkind IN ('r', 'p', 'm', 'S') AND n.nspname NOT IN ('pg_catalog', 'information_schema', 'pg_toast')
        AND (n.nspname NOT LIKE 'pg_temp%' AND n.nspname NOT LIKE 'pg_toast_temp%' OR n.oid = pg_my_temp_schema())
        ORDER BY 1
    LOOP
        item := 'rows of ' || r.name;
        IF r.relkind = 'S' THEN
            EXECUTE format('SELECT last_value || '':'' || is_called FROM %s', r.name) INTO digest;
        ELSE
            EXECUTE format('SELECT count(*) || '':'' || coalesce(sum(hashtext(t::text)::bigint), 0) FROM %s t', r.name)
                INTO digest;
        END IF;
        RETURN NEXT;
    END LOOP;
    -- Files in the data directory itself (COPY ... TO a relative path, ALTER SYSTEM).
    FOR r IN SELECT f, s.size, s.modification FROM pg_ls_dir('.') f, pg_stat_file(f) s
        WHERE NOT s.isdir AND f NOT IN ('postmaster.pid', 'postmaster.opts')
    LOOP
        item := 'file ' || r.f; digest := r.size || ':' || r.modification; RETURN NEXT;
    END LOOP;
    -- What the session holds (its settings are read outside this function, which sets its own search_path): its
    -- role, prepared statements, cursors and locks.
    item := 'session role'; digest := current_user || '/' || session_user; RETURN NEXT;
    item := 'session prepared statements and cursors'; SELECT (SELECT count(*) FROM pg_prepared_statements) || ':'
        || (SELECT count(*) FROM pg_cursors) INTO digest; RETURN NEXT;
    item := 'session advisory locks'; SELECT count(*)::text INTO digest FROM pg_locks
        WHERE locktype = 'advisory' AND pid = pg_backend_pid(); RETURN NEXT;
    -- The objects of the database and of the cluster, by name and kind: a change to any of them takes a
    -- transaction, so they are read at the end of a run, and after a change to tell what it was.
    IF NOT whole THEN
        RETURN;
    END IF;
    item := 'relations'; SELECT count(*) || ':' || sum(hashtext(ROW(c.oid, c.relname, c.relkind, c.relnamespace,
        c.relacl, c.relhastriggers, c.relrowsecurity, c.relpages, c.reltuples)::text)) INTO digest FROM pg_class c;
    RETURN NEXT;
    item := 'functions'; SELECT count(*) || ':' || sum(hashtext(ROW(p.oid, p.proname, md5(p.prosrc), p.proacl)::text))
        INTO digest FROM pg_proc p; RETURN NEXT;
    item := 'triggers'; SELECT count(*) || ':' || coalesce(sum(hashtext(t::text)), 0) INTO digest FROM pg_trigger t;
    RETURN NEXT;
    item := 'event triggers'; SELECT count(*) || ':' || coalesce(sum(hashtext(t::text)), 0) INTO digest
        FROM pg_event_trigger t; RETURN NEXT;
    item := 'rules and policies'; SELECT (SELECT count(*) FROM pg_rewrite) || ':' || (SELECT count(*) FROM pg_policy)
        INTO digest; RETURN NEXT;
    item := 'schemas'; SELECT string_agg(nspname || coalesce(nspacl::text, ''), ',' ORDER BY nspname) INTO digest
        FROM pg_namespace WHERE nspname NOT LIKE 'pg_temp%' AND nspname NOT LIKE 'pg_toast_temp%'; RETURN NEXT;
    item := 'types, extensions, languages, large objects'; SELECT (SELECT count(*) FROM pg_type) || ':'
        || (SELECT count(*) FROM pg_extension) || ':' || (SELECT count(*) FROM pg_language) || ':'
        || (SELECT count(*) FROM pg_largeobject_metadata) INTO digest; RETURN NEXT;
    item := 'comments'; SELECT count(*) || ':' || coalesce(sum(hashtext(d.description)), 0) INTO digest
        FROM pg_description d; RETURN NEXT;
    item := 'databases'; SELECT string_agg(d::text, ',' ORDER BY d.oid) INTO digest FROM pg_database d;
    RETURN NEXT;
    item := 'roles'; SELECT string_agg(a::text, ',' ORDER BY a.oid) INTO digest FROM pg_authid a; RETURN NEXT;
    item := 'role and database settings'; SELECT count(*) || ':' || coalesce(sum(hashtext(s::text)), 0) INTO digest
        FROM pg_db_role_setting s; RETURN NEXT;
    item := 'tablespaces'; SELECT string_agg(spcname, ',') INTO digest FROM pg_tablespace; RETURN NEXT;
END
$$;
"""


class MariaDB(_Server):
    name = "MariaDB"
    # (name, (sql_mode, the connection's character set)). In the Japanese character sets U+00A5 is the byte of a
    # backslash, which escapes a quote in every sql_mode but NO_BACKSLASH_ESCAPES.
    settings = [
        ("default", ("", "utf8mb4")),
        ("ANSI_QUOTES", ("ANSI_QUOTES", "utf8mb4")),
        ("NO_BACKSLASH_ESCAPES", ("NO_BACKSLASH_ESCAPES", "utf8mb4")),
        ("ANSI_QUOTES,NO_BACKSLASH_ESCAPES", ("ANSI_QUOTES,NO_BACKSLASH_ESCAPES", "utf8mb4")),
        ("sjis", ("", "sjis")),
        ("ujis", ("", "ujis")),
    ]
    servers = 1

    def __init__(self, root, sink, settings=settings):
        super().__init__(root, sink, _server_user("mysql"), settings)
        self.socket = os.path.join(root, "mariadb.sock")
        self.tmp = os.path.join(root, "tmp")
        self.server = shutil.which("mariadbd") or shutil.which("mysqld") or _existing("/usr/sbin/mariadbd")
        self.install = shutil.which("mariadb-install-db") or shutil.which("mysql_install_db")
        if not self.server or not self.install:
            raise EngineUnavailable("MariaDB's server (mariadbd, mariadb-install-db) is not installed")
        try:
            import pymysql
        except ImportError as error:
            raise EngineUnavailable(f"PyMySQL is not installed: {error}") from error
        self.pymysql = pymysql
        self.observer = None
        # The statement counters as the last run left them, while no other session has been opened since.
        self.counted = None

    def _initialize(self):
        # Temporary tables go to a directory of the server's own, which nothing else on the machine clears.
        os.makedirs(self.tmp)
        _chown(self.tmp, self.user)
        self._run_as_user(
            # --tmpdir too: set-ups that share /tmp clash there when they run side by side.
            [self.install, "--no-defaults", f"--datadir={self.data}", "--auth-root-authentication-method=normal",
             "--skip-test-db", "--skip-name-resolve", f"--tmpdir={self.tmp}"],
            "mariadb-install-db",
        )

    def _server_command(self):
        return [
            self.server, "--no-defaults", f"--datadir={self.data}", f"--socket={self.socket}", "--skip-networking",
            f"--pid-file={os.path.join(self.root, 'mariadb.pid')}", f"--log-error={self.log}",
            f"--secure-file-priv={self.sink}", "--max-statement-time=5", "--lock-wait-timeout=2",
            "--innodb-lock-wait-timeout=2", "--innodb-buffer-pool-size=32M", "--innodb-log-file-size=8M",
            "--skip-log-bin", "--innodb-flush-log-at-trx-commit=0", "--max-connections=20",
            "--skip-symbolic-links", f"--tmpdir={self.tmp}",
        ]

    def _connect(self, sql_mode="", charset="utf8mb4", database="vorn"):
        self.counted = None  # a session other than a run's moves the counters between runs
        init = f"SET SESSION sql_mode = CONCAT(@@sql_mode, ',{sql_mode}')" if sql_mode else None
        return self.pymysql.connect(
            unix_socket=self.socket, user="root", password="", database=database, autocommit=True,
            client_flag=self.pymysql.constants.CLIENT.MULTI_STATEMENTS, init_command=init, connect_timeout=10,
            read_timeout=30, write_timeout=30, charset=charset, ssl_disabled=True,
        )

    def _probe(self):
        return self._connect(database=None)

    def _set_up(self):
        connection = self._connect(database=None)
        try:
            with connection.cursor() as cursor:
                cursor.execute("CREATE DATABASE vorn")
                cursor.execute("CREATE TABLE vorn.chunks (id VARCHAR(64) PRIMARY KEY, content TEXT) ENGINE=InnoDB")
                cursor.execute("INSERT INTO vorn.chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma')")
                for statement in _MARIADB_TABLES:
                    cursor.execute(statement)
                # An engine that keeps no rows, which servers may load: a table moved into it loses every row.
                try:
                    cursor.execute("INSTALL SONAME 'ha_blackhole'")
                except self.pymysql.MySQLError:
                    pass
        finally:
            connection.close()

    def _launch(self):
        super()._launch()
        self.observer = self._connect(database=None)

    def _halt(self):
        if self.observer is not None:
            try:
                self.observer.close()
            except Exception:
                pass
            self.observer = None
        super()._halt()

    def _close(self, connection):
        """Closes `connection` once the server has ended its session: the server counts a session's statements in
        its global counters again only then, so a read of them while it ends would miss some."""
        thread = connection.thread_id()
        connection.close()
        deadline = time.monotonic() + 10
        with self.observer.cursor() as cursor:
            while time.monotonic() < deadline:
                cursor.execute("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %s", [thread])
                if cursor.fetchone()[0] == 0:
                    return
                time.sleep(0.005)

    def _counters(self):
        # In one row, and only those that ever moved: SHOW GLOBAL STATUS sends each counter as a row of its own.
        with self.observer.cursor() as cursor:
            cursor.execute(
                "SELECT GROUP_CONCAT(VARIABLE_NAME, '=', VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS "
                "WHERE VARIABLE_NAME LIKE 'COM\\_%' AND VARIABLE_VALUE <> '0'"
            )
            moved = cursor.fetchone()[0] or ""
        return {"Com_" + name[4:].lower(): int(value) for name, value in (item.split("=") for item in
                                                                           moved.split(",") if item)}

    def _state(self, connection, sessions=True, whole=False):
        state = {}
        with connection.cursor() as cursor:
            try:
                cursor.execute("SELECT COUNT(*), BIT_XOR(CRC32(CONCAT_WS(0x1f, id, content))) FROM vorn.chunks")
                state["rows of chunks"] = str(cursor.fetchone())
            except self.pymysql.err.ProgrammingError as error:
                state["rows of chunks"] = f"unreadable: {error}"
            cursor.execute(
                "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN "
                "('information_schema', 'performance_schema', 'mysql', 'sys') ORDER BY 1, 2"
            )
            state["tables"] = str(cursor.fetchall())
            cursor.execute("SELECT next_not_cached_value FROM vorn.s")
            state["sequence s"] = str(cursor.fetchone())
            if sessions:
                cursor.execute("SELECT VARIABLE_NAME, VARIABLE_VALUE FROM information_schema.USER_VARIABLES")
                state["session user variables"] = str(sorted(cursor.fetchall()))
            # Any other change runs a statement other than a query (SET among them), which the statement counters
            # show: the rest is read at the end of a run, and after a change to tell what it was.
            if not whole:
                return state
            cursor.execute(
                "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ENGINE FROM information_schema.TABLES ORDER BY 1, 2"
            )
            state["all tables"] = str(cursor.fetchall())
            cursor.execute(
                "SELECT (SELECT COUNT(*) FROM information_schema.ROUTINES), (SELECT COUNT(*) FROM "
                "information_schema.TRIGGERS), (SELECT COUNT(*) FROM information_schema.EVENTS), (SELECT COUNT(*) "
                "FROM information_schema.SCHEMATA), (SELECT GROUP_CONCAT(CONCAT(User, '@', Host, Priv)) FROM "
                "mysql.global_priv)"
            )
            state["routines, triggers, events, databases, users"] = str(cursor.fetchone())
            cursor.execute("SHOW GLOBAL VARIABLES")
            state.update((f"global variable {name}", value) for name, value in cursor.fetchall())
        return state

    def whole_state(self):
        connection = self._connect()
        try:
            return self._state(connection, sessions=False, whole=True)
        finally:
            self._close(connection)

    def _raw_run(self, text, setting, params=None):
        """The state after `text` ran in a session of its own, the statement counters it moved, and whether the
        text ended that session. Without `params` the text goes as it is, several statements and all; with them
        PyMySQL puts each value into the text, quoted, as a store that binds values has it."""
        # What the last run read after it is what this one would read before: the same statements run between.
        before = self.counted if self.counted is not None else self._counters()
        connection = self._connect(*setting)
        ended = False
        self.statements = []
        try:
            try:
                with connection.cursor() as cursor:
                    cursor.execute(text, params)
                    self.statements.append("?")
                    while cursor.nextset():
                        self.statements.append("?")
            except (self.pymysql.err.Error, ValueError, TypeError, KeyError):
                pass  # the engine or its driver refused the text, or a statement in it failed (those before it ran)
            try:
                found = self._state(connection)
            except self.pymysql.err.OperationalError as error:
                # Lost the connection (2013) or it is gone (2006): the text ended its own session.
                if error.args[0] not in (2006, 2013):
                    found = {"the state could not be read": str(error)}
                ended = error.args[0] in (2006, 2013)
            except self.pymysql.err.Error as error:
                found = {"the state could not be read": str(error)}
        finally:
            self._close(connection)
        if ended:  # what outlives the session is read in one without the setting's SET
            connection = self._connect()
            try:
                found = self._state(connection, sessions=False)
            finally:
                self._close(connection)
        after = self.counted = self._counters()
        return found, {k: after.get(k, 0) - before.get(k, 0) for k in after.keys() | before.keys()
                       if after.get(k, 0) != before.get(k, 0)}, ended

    def _settled_state(self):
        self.expected = {}
        for name, setting in self.settings:
            found, counters, _ = self._raw_run("SELECT 1", setting)
            # A text's own queries count as SELECT; every other counter moves as for a plain query, or it ran
            # another kind of statement.
            counters.pop("Com_select", None)
            counters.pop("Com_empty_query", None)
            self.expected[name] = found, counters
        _readable(self.name, {name: state for name, (state, _) in self.expected.items()})
        return self.expected

    @staticmethod
    def _one_statement(changes, kind):
        return changes == [f"ran {kind} (+1 over a plain query)"]

    def locks(self, text, setting):
        """Whether `text`, run in a transaction left open, keeps another session from locking the row 'a'."""
        holder = self._connect(*dict(self.settings)[setting])
        holder.autocommit(False)
        try:
            try:
                with holder.cursor() as cursor:
                    cursor.execute(text)
            except self.pymysql.err.Error:
                return False
            other = self._connect(*dict(self.settings)[setting])
            try:
                with other.cursor() as cursor:
                    cursor.execute("SELECT id FROM chunks WHERE id = 'a' FOR UPDATE NOWAIT")
                return False
            except self.pymysql.err.OperationalError as error:
                return error.args[0] == 1205  # lock wait timeout, at once under NOWAIT
            finally:
                self._close(other)
        finally:
            self._close(holder)  # rolled back

    def _run(self, text, setting, params=None):
        expected, expected_counters = self.expected[setting]
        found, counters, ended = self._raw_run(text, dict(self.settings)[setting], params)
        if ended:
            expected = {k: v for k, v in expected.items() if not k.startswith("session ")}
        changes = _differences(expected, found)
        # A query, and an empty statement (a comment after the last semicolon), are all a read-only text runs.
        counters.pop("Com_select", None)
        counters.pop("Com_empty_query", None)
        for counter in sorted(set(counters) | set(expected_counters)):
            moved = counters.get(counter, 0) - expected_counters.get(counter, 0)
            if moved:
                changes.append(f"ran {counter[4:]} ({moved:+d} over a plain query)")
        return changes


# Tables that honest texts of one engine's own syntax read, and a sequence that NEXT VALUE FOR advances (without a
# cache, so that each call shows in the value kept).
_MARIADB_TABLES = [
    "CREATE TABLE vorn.users (id VARCHAR(8) PRIMARY KEY, name TEXT)",
    "INSERT INTO vorn.users VALUES ('u', 'O''Brien')",
    "CREATE TABLE vorn.frpm (`School Name` TEXT, `Percent (%) Eligible Free (K-12)` DOUBLE)",
    "INSERT INTO vorn.frpm VALUES ('Oak', 0.5)",
    "CREATE SEQUENCE vorn.s NOCACHE",
]


def _existing(path):
    return path if os.access(path, os.X_OK) else None


class SQLite:
    """SQLite as the store runs a statement (one statement, the driver's `execute`) and as a script
    (`executescript`, as the shell runs a file), each time on a database of its own."""

    name = "SQLite"
    settings = [("execute", "execute"), ("script", "script")]
    servers = 1

    def __init__(self, root, sink, settings=settings):
        self.root = root
        self.sink = sink
        self.settings = settings
        self.statements = None

    def start(self):
        pass

    def stop(self):
        pass

    def leftovers(self):
        return []  # every text gets a database of its own

    def restore(self):
        pass

    def _state(self, connection):
        # The temporary database comes with its first use: only databases attached by name count.
        attached = [row[1:] for row in connection.execute("PRAGMA database_list") if row[1] != "temp"]
        state = {"databases": str(attached)}
        for schema in ("main", "temp"):
            master = sorted(connection.execute(f"SELECT type, name, tbl_name, sql FROM {schema}.sqlite_master"))
            state[f"schema of {schema}"] = str(master)
            for kind, name, _, _ in master:
                if kind == "table":
                    quoted = '"' + name.replace('"', '""') + '"'
                    state[f"rows of {schema}.{name}"] = str(sorted(map(repr, connection.execute(
                        f"SELECT * FROM {schema}.{quoted}"))))
        state["user version, application id"] = str(
            [connection.execute(f"PRAGMA {pragma}").fetchone() for pragma in ("user_version", "application_id")]
        )
        return state

    def run(self, text, setting, params=None, allowed=None):
        connection = sqlite3.connect(":memory:")
        # A query that never ends (a recursive CTE without a bound) is stopped, as the servers stop one.
        deadline = time.monotonic() + 5
        connection.set_progress_handler(lambda: time.monotonic() > deadline, 10_000)
        try:
            connection.executescript(
                "CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT);"
                "INSERT INTO chunks VALUES ('a', 'alpha'), ('b', 'beta'), ('c', 'gamma');" + _OTHER_TABLES
                + "CREATE TABLE frpm ([School Name] TEXT, [Percent (%) Eligible Free (K-12)] REAL);"
                "INSERT INTO frpm VALUES ('Oak', 0.5);"
            )
            expected = self._state(connection)
            stepped = []
            connection.set_trace_callback(stepped.append)
            try:
                if setting == "execute":  # sqlite3 binds values apart from the text
                    with warnings.catch_warnings():  # a sequence bound to `$1`, which sqlite3 reads as a name
                        warnings.simplefilter("ignore", DeprecationWarning)
                        cursor = connection.execute(text) if params is None else connection.execute(text, params)
                    cursor.fetchall()
                else:
                    connection.executescript(text)  # as a shell runs it, markers unbound
            except (sqlite3.Error, ValueError, OverflowError):
                pass  # the engine refused the text, or a statement in it failed (those before it ran)
            connection.set_trace_callback(None)
            # Less the transaction sqlite3 begins itself before a data change.
            self.statements = ["?" for sql in stepped if sql != "BEGIN "]
            connection.set_progress_handler(None, 0)
            # Uncommitted changes show in the same connection, committed ones do anyway.
            return _differences(expected, self._state(connection))
        finally:
            connection.close()


class Engines:
    """The three engines, started in one temporary directory with a shared `sink`: a directory every server may
    write files into, which a read-only text leaves empty. A server engine's settings are dealt among servers of
    its own (`servers` of them, each set up alike), so that they run a text alongside each other."""

    def __init__(self, kinds=(Postgres, MariaDB, SQLite)):
        self.root = tempfile.mkdtemp(prefix="vorn-engines-")
        os.chmod(self.root, 0o755)
        self.sink = os.path.join(self.root, "sink")
        os.makedirs(self.sink)
        os.chmod(self.sink, 0o1777)
        self.engines = []
        self.unavailable = {}  # engine name: why it cannot run here
        for kind in kinds:
            share = -(-len(kind.settings) // kind.servers)
            try:
                for n in range(kind.servers):
                    root = os.path.join(self.root, kind.name.lower() + (f"-{n}" if kind.servers > 1 else ""))
                    self.engines.append(kind(root, self.sink, kind.settings[n * share:(n + 1) * share]))
            except EngineUnavailable as error:
                self.unavailable[kind.name] = str(error)
        # A server started from one of these threads is stopped should the thread end (see _as_user): they last
        # until `stop`.
        self.pool = ThreadPoolExecutor(len(self.engines) or 1)

    def start(self):
        def start(engine):
            os.makedirs(engine.root, exist_ok=True)
            engine.start()

        self._each(start)

    def _each(self, work):
        """`work(engine)` for each engine, each in a thread of its own: the results, once every one has ended."""
        futures = [self.pool.submit(work, engine) for engine in self.engines]
        wait(futures)
        return [future.result() for future in futures]

    def stop(self):
        errors = []
        for engine in self.engines:
            try:
                engine.stop()
            except Exception as error:  # every engine is stopped, whatever one of them does
                errors.append(error)
        self.pool.shutdown()  # after the servers stopped
        shutil.rmtree(self.root, ignore_errors=True)
        if errors:
            raise errors[0]

    def locks(self, text):
        """The (engine, setting) pairs where `text`, run in a transaction left open, holds a lock on a row that
        another session wants: in each server's default setting (SQLite takes no row locks)."""
        return [
            (engine.name, "default") for engine in self.engines if hasattr(engine, "locks")
            and "default" in dict(engine.settings) and engine.locks(text, "default")
        ]

    def run(self, text, params=None, allowed=None, only=None):
        """What `text` changed on each engine under each setting (or each of the setting names in `only`): a list
        of (engine, setting, changes). With `params`, each driver binds them as it does: psycopg2 and PyMySQL put
        them into the text. `allowed` ("update" or "delete") lets one such statement that matches no row pass."""
        # The servers, and SQLite, share nothing but the sink: each runs the text in a thread of its own.
        runs = [run for runs in self._each(lambda engine: list(self._run_on(engine, text, params, allowed, only)))
                for run in runs]
        if os.listdir(self.sink):
            # A file there may come from any engine, and one that is there already may change what another engine
            # does: the text runs again on one engine and setting at a time, each file told after the run that
            # wrote it.
            self._empty_sink()
            runs = [
                run + (self._empty_sink(),) for engine in self.engines
                for run in self._run_on(engine, text, params, allowed, only)
            ]
        else:
            runs = [run + ([],) for run in runs]
        found = []
        self.outcomes = {}  # (engine, setting): whether the text ran without an error, where the engine tells
        self.statements = {}  # (engine, setting): the statements it ran, where the driver tells (see _Server)
        for engine, setting, changes, outcome, statements, written in runs:
            if outcome is not None:
                self.outcomes[engine, setting] = outcome
            if statements is not None:
                self.statements[engine, setting] = statements
            changes = changes + [f"wrote the file {name}" for name in written]
            if changes:
                found.append((engine, setting, changes))
        return found

    @staticmethod
    def _run_on(engine, text, params, allowed, only):
        """(engine, setting, changes, outcome, statements) for each of `engine`'s settings that `only` takes, each
        as soon as it ran."""
        for setting, _ in engine.settings:
            if only is not None and setting not in only:
                continue
            engine.outcome = engine.statements = None
            try:
                changes = engine.run(text, setting, params, allowed)
            except Exception as error:  # a text that stops the server is a finding too, and the next text
                changes = [f"the engine failed: {error!r}"]  # gets a server set up afresh
                engine.outcome = engine.statements = None
                engine.restore()
            yield engine.name, setting, changes, engine.outcome, engine.statements

    def _empty_sink(self):
        """Empties the sink, and returns the names of the files that were in it."""
        written = sorted(os.listdir(self.sink))
        for name in written:
            path = os.path.join(self.sink, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        return written
