#!/usr/bin/env python3
"""The operator console of tavrinmiddle-admin in a real browser.

Starts, on loopback, everything the console and a delivery need: a database of
its own on TEST_PG_URL's server (db/middleware.sql applied), the test FHIR
server (TEST_FHIR_SERVER), tavrin-standins as the PACS and the PostgREST front,
tavrinmiddle (its dispatcher delivers what the console requeues) and
`tavrinmiddle-admin serve` with an operator and a viewer. Headless Chromium,
driven through chromedriver, then signs in, finds a failed order, requeues it,
watches it delivered, and checks what a console must refuse. A screenshot of
every page goes to CONSOLE_SCREENSHOTS (else --screenshots).

Without TEST_PG_URL or TEST_FHIR_SERVER, or without the browser, it is skipped
(exit 77), except under CI=true, where that is a failure.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

SKIPPED = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
PASSWORDS = {"olivia": "operator-pass-1", "victor": "viewer-pass-1"}
ROLES = {"olivia": "operator", "victor": "viewer"}
SCRIPT_NAME = "<script>alert(1)</script>"
FAILED_ERROR = "FHIR server answered 400: ServiceRequest.subject is required"

ARGS = None  # the command line
ROWS = {}  # ids of the seeded rows by name
STACK = None  # the running programs, shared by every case


def skipOrFail(why):
    if os.environ.get("CI") == "true":
        print(f"FAIL: {why}", file=sys.stderr)
        sys.exit(1)
    print(f"SKIP: {why}", file=sys.stderr)
    sys.exit(SKIPPED)


def freePort():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(check, seconds=30.0, pause=0.2):
    """Calls check until it returns something true; that value, or None."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(pause)


def withDatabase(serverURL, database, searchPath):
    """TEST_PG_URL with another database name, optionally the middleware schema on the search path."""
    parts = urllib.parse.urlsplit(serverURL)
    query = parts.query
    if searchPath:
        query += ("&" if query else "") + "options=-csearch_path%3Dmiddleware"
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/" + database, query, ""))


class Database:
    """A fresh database with the middleware schema; dropped by drop()."""

    def __init__(self, serverURL, schemaFile):
        self.serverURL = serverURL
        self.name = f"t_{os.getpid()}_browser"
        self.admin = withDatabase(serverURL, "postgres", False)
        self.psql(self.admin, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        self.psql(self.admin, f"CREATE DATABASE {self.name}")
        self.plainURL = withDatabase(serverURL, self.name, False)
        self.url = withDatabase(serverURL, self.name, True)
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", self.plainURL, "-f", schemaFile], check=True,
                       env={**os.environ, "PGOPTIONS": "-c client_min_messages=warning"}, stdout=subprocess.DEVNULL)

    @staticmethod
    def psql(url, statements):
        done = subprocess.run(["psql", "-qtA", "-v", "ON_ERROR_STOP=1", url, "-c", statements], check=True,
                              capture_output=True, text=True)
        return done.stdout.strip()

    def sql(self, statements):
        """Runs statements; the first line of what the last one printed."""
        return self.psql(self.plainURL, statements).split("\n")[0]

    def drop(self):
        try:
            self.psql(self.admin, f"DROP DATABASE IF EXISTS {self.name} WITH (FORCE)")
        except subprocess.CalledProcessError:
            pass  # the server may be gone already


class Program:
    """A program started in a folder of its own, its output in files there."""

    def __init__(self, name, argv, folder, env=None, configEnv=""):
        self.name = name
        self.folder = os.path.join(folder, name)
        os.makedirs(self.folder, exist_ok=True)
        with open(os.path.join(self.folder, "config.env"), "w") as f:
            f.write(configEnv)
        self.stdoutPath = os.path.join(self.folder, "stdout.log")
        self.stderrPath = os.path.join(self.folder, "stderr.log")
        with open(self.stdoutPath, "w") as out, open(self.stderrPath, "w") as err:
            self.process = subprocess.Popen(argv, cwd=self.folder, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            env={**os.environ, **(env or {})})

    def output(self):
        with open(self.stdoutPath, errors="replace") as out, open(self.stderrPath, errors="replace") as err:
            return out.read() + err.read()

    def waitFor(self, text, seconds=180.0):
        """The first output line holding text; fails when the program ends or takes too long."""
        def found():
            for line in self.output().splitlines():
                if text in line:
                    return line
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended ({self.process.returncode}):\n{self.output()[-3000:]}")
            return None

        line = eventually(found, seconds)
        if not line:
            raise RuntimeError(f"{self.name} did not say {text!r} within {seconds} s:\n{self.output()[-3000:]}")
        return line

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Stack:
    """The database, the peers, the dispatcher and the console."""

    def __init__(self, args):
        self.folder = tempfile.mkdtemp(prefix="tavrin-browser-")
        self.programs = []
        self.db = Database(os.environ["TEST_PG_URL"], os.path.join(args.source_dir, "db", "middleware.sql"))
        try:
            self.startPeers(args)
            self.startDispatcher(args)
            self.startConsole(args)
        except Exception:
            self.stop(keepFolder=True)
            raise

    def start(self, name, argv, env=None, configEnv=""):
        program = Program(name, argv, self.folder, env, configEnv)
        self.programs.append(program)
        return program

    def startPeers(self, args):
        node = os.environ.get("TEST_FHIR_NODE") or shutil.which("node") or "node"
        fhirPort = freePort()
        self.start("fhir-server", [node, os.environ["TEST_FHIR_SERVER"], str(fhirPort)]).waitFor("listening")
        self.fhirURL = f"http://127.0.0.1:{fhirPort}/fhir/"
        standinsPort = freePort()
        self.start("standins", [args.standins, "--port", str(standinsPort), "--database", self.db.plainURL,
                                "--anon-key", "browser-anon-key"]).waitFor("listening")
        self.standinsURL = f"http://127.0.0.1:{standinsPort}"

    def startDispatcher(self, args):
        apiPort, healthPort = freePort(), freePort()
        self.dispatcherHealthURL = f"http://127.0.0.1:{healthPort}"
        dispatcher = self.start("tavrinmiddle", [args.dispatcher], {
            "POSTGREST_URL": self.standinsURL + "/postgrest/",
            "POSTGREST_ANONKEY": "browser-anon-key",
            "X_ID": "browser-his",
            "X_KEY": "browser-key",
            "API_PORT": str(apiPort),
            "HEALTH_SERVER_PORT": str(healthPort),
            "DB_HOST": self.db.url,
            "FHIR_URL": self.fhirURL,
            "DCM4CHEE_PATIENTS_URL": self.standinsURL + "/pacs/patients",
            "TIME_ZONE": "+7",
        })
        if not eventually(lambda: status(self.dispatcherHealthURL + "/health") == 200, 60):
            raise RuntimeError("tavrinmiddle did not start:\n" + dispatcher.output()[-3000:])

    def startConsole(self, args):
        usersFile = os.path.join(self.folder, "console-users")
        config = (f"DB_HOST={self.db.plainURL}\nCONSOLE_USERS_FILE={usersFile}\nCONSOLE_LISTEN=127.0.0.1:0\n"
                  f"CONSOLE_SERVICES=tavrinmiddle={self.dispatcherHealthURL}\n")
        for name, password in PASSWORDS.items():
            added = subprocess.run([args.admin, "user", "add", name, "--role", ROLES[name]], cwd=self.folder,
                                   input=password + "\n", capture_output=True, text=True,
                                   env={**os.environ, "DB_HOST": self.db.plainURL, "CONSOLE_USERS_FILE": usersFile})
            if added.returncode != 0:
                raise RuntimeError(f"user add {name} exited {added.returncode}: {added.stderr}")
        console = self.start("console", [args.admin, "serve"], configEnv=config)
        line = console.waitFor("console listening", 60)
        self.consoleURL = "http://" + json.loads(line)["address"]

    def logTails(self):
        return "\n".join(f"--- {p.name} ---\n{p.output()[-4000:]}" for p in self.programs)

    def stop(self, keepFolder=False):
        for program in reversed(self.programs):
            program.stop()
        self.db.drop()
        if not keepFolder:
            shutil.rmtree(self.folder, ignore_errors=True)


class KeepRedirects(urllib.request.HTTPRedirectHandler):
    """Hands a redirect back as the answer instead of following it."""

    def redirect_request(self, *args, **kwargs):
        return None


def rawRequest(url, method="GET", body=None, headers=None):
    """One HTTP exchange through urllib, redirects not followed: (status, headers, body)."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    opener = urllib.request.build_opener(KeepRedirects)
    try:
        with opener.open(request, timeout=10) as answer:
            return answer.status, answer.headers, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as answer:
        return answer.code, answer.headers, answer.read().decode("utf-8", "replace")


def status(url):
    try:
        return rawRequest(url)[0]
    except OSError:
        return None


def seedRows(db):
    """The rows the cases look at, and a day of history for the overview. Returns the ids by name."""
    history = "\n".join(
        f"WITH o AS (INSERT INTO middleware.examorder (patient_id, patient_name, order_control, accession_number, "
        f"study_name, modality, if_flag, result, create_date) VALUES ('BR-HIST-{n}', 'Pasien {n}', 'NW', "
        f"'ACC-HIST-{n}', 'Thorax PA', 'CR', 1, 1, now() - interval '{hours} hours') RETURNING id) "
        f"INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, claims) "
        f"SELECT 'examorder', id, now() - interval '{hours} hours', now() - interval '{hours} hours', 1, 1 FROM o;"
        for n, hours in enumerate([1, 2, 2, 3, 5, 8, 8, 9, 13, 17, 20, 23]))
    db.sql(history + """
        INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, issuer)
            VALUES ('ACC-HIST-0', now(), 'Cor dan pulmo dalam batas normal.', 'C', 'P');
        INSERT INTO middleware.examlocation (id_location, location_name, modality_code, if_flag, result)
            VALUES ('CR-1', 'Ruang Rontgen 1', 'CR', 1, 1);""")

    def failedOrder(accession, patientID, name, error):
        rowID = db.sql(
            "INSERT INTO middleware.examorder (patient_id, patient_name, patient_sex, patient_birthday, "
            "order_control, accession_number, study_code, study_name, modality, order_datetime, if_flag, result) "
            f"VALUES ('{patientID}', '{name}', 'M', '1975-06-01', 'NW', '{accession}', 'RAD001', 'Thorax PA', 'CR', "
            "'2024-12-15 08:00:00', 1, 2) RETURNING id")
        db.sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, error, "
               f"claims) VALUES ('examorder', {rowID}, now() - interval '20 minutes', now() - interval '19 minutes', "
               f"2, '{error}', 1)")
        return rowID

    # A report the sync service took an hour ago and never finished (the test runs no sync service).
    stuck = db.sql("INSERT INTO middleware.examreport (accession_number, report, report_status, issuer, if_flag, "
                   "result, create_date) VALUES ('ACC-BR-STUCK', 'Dalam proses.', 'P', 'P', 1, 0, "
                   "now() - interval '2 hours') RETURNING id")
    db.sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, claims) "
           f"VALUES ('examreport', {stuck}, now() - interval '1 hour', 1)")

    return {
        "stuck": stuck,
        "failed": failedOrder("ACC-BR-FAIL", "BR-PAT-1", "Budi Santoso", FAILED_ERROR),
        "script": failedOrder("ACC-BR-XSS", "BR-PAT-2", SCRIPT_NAME, "refused: <img src=x onerror=alert(2)>"),
    }


def newBrowser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900"]:
        options.add_argument(argument)
    # An alert a page raises stays open for the cases to find.
    options.set_capability("unhandledPromptBehavior", "ignore")
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class ConsoleInBrowser(unittest.TestCase):
    """The cases, in the order an operator meets the pages (names are numbered for that order)."""

    @classmethod
    def setUpClass(cls):
        cls.browser = newBrowser()
        cls.browser.implicitly_wait(0)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    # --- helpers -------------------------------------------------------------

    def open(self, path):
        self.browser.get(STACK.consoleURL + path)

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_element(By.CSS_SELECTOR, css)

    def findAll(self, css):
        from selenium.webdriver.common.by import By
        return self.browser.find_elements(By.CSS_SELECTOR, css)

    def navigate(self, action):
        """Runs action (a click or a submit) and waits for the page it leads to: a refused sign-in, for
        one, is answered only after a pause. The old page is marked; the new one has no mark."""
        from selenium.common.exceptions import WebDriverException
        from selenium.webdriver.support.ui import WebDriverWait
        self.browser.execute_script("window.consoleTestOldPage = true")
        action()
        WebDriverWait(self.browser, 30, ignored_exceptions=(WebDriverException,)).until(
            lambda browser: browser.execute_script(
                "return window.consoleTestOldPage === undefined && document.readyState === 'complete'"))

    def click(self, css):
        self.navigate(self.find(css).click)

    def path(self):
        parts = urllib.parse.urlsplit(self.browser.current_url)
        return parts.path + ("?" + parts.query if parts.query else "")

    def signIn(self, name, password=None):
        self.browser.delete_all_cookies()
        self.open("/signin")
        self.find("#username").send_keys(name)
        self.find("#password").send_keys(password if password is not None else PASSWORDS[name])
        self.click("#signin")

    def sessionCookie(self):
        cookie = self.browser.get_cookie("tavrin_console_session")
        self.assertIsNotNone(cookie, "no session cookie")
        return cookie

    def shot(self, name):
        """A screenshot of the whole page (up to 2,400 pixels high) as NAME.png."""
        height, chrome = self.browser.execute_script(
            "return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight]")
        self.browser.set_window_size(1280, min(max(900, height), 2400) + chrome)
        self.browser.save_screenshot(os.path.join(ARGS.screenshots, name + ".png"))
        self.browser.set_window_size(1280, 900)

    def assertNoAlert(self):
        from selenium.common.exceptions import NoAlertPresentException
        try:
            text = self.browser.switch_to.alert.text
        except NoAlertPresentException:
            return
        self.fail(f"the page raised an alert: {text!r}")

    def assertForbidden(self):
        self.assertEqual(self.find("h1").text, "Forbidden")

    def protocol(self, name):
        return STACK.db.sql(f"SELECT if_flag || ',' || result FROM middleware.examorder WHERE id = {ROWS[name]}")

    def submitForged(self, fields):
        """Posts a form the page never offered (built in the page) to /requeue."""
        self.navigate(lambda: self.browser.execute_script("""
            const form = document.createElement('form');
            form.method = 'post';
            form.action = '/requeue';
            for (const [name, value] of Object.entries(arguments[0])) {
                const input = document.createElement('input');
                input.type = 'hidden';
                input.name = name;
                input.value = value;
                form.appendChild(input);
            }
            document.body.appendChild(form);
            form.submit();""", fields))

    def consoleRequest(self, path, method="GET", fields=None):
        """The console through urllib with this browser's session cookie."""
        cookie = self.browser.get_cookie("tavrin_console_session")
        headers = {"Cookie": f"tavrin_console_session={cookie['value']}"} if cookie else {}
        body = None
        if fields is not None:
            body = urllib.parse.urlencode(fields).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            headers["Origin"] = STACK.consoleURL  # as a browser sends it: only the token or the role is missing
        return rawRequest(STACK.consoleURL + path, method, body, headers)

    # --- cases ---------------------------------------------------------------

    def test_1_sign_in_refuses_a_wrong_password_and_opens_the_overview(self):
        self.browser.delete_all_cookies()
        self.open("/")
        self.assertEqual(self.path(), "/signin")
        self.shot("signin")
        # Two failures only: five for one name lock it for a while.
        for name, password in [("olivia", "not-her-password"), ("nobody", "operator-pass-1")]:
            with self.subTest(name=name, password=password):
                self.signIn(name, password)
                self.assertTrue(self.findAll("p.form-error"), "no error shown")
                self.assertTrue(self.findAll("form#signin-form"), "the form is not shown again")
                self.assertIsNone(self.browser.get_cookie("tavrin_console_session"))

        self.signIn("olivia")
        self.assertEqual(self.path(), "/")
        tables = [row.get_attribute("data-table") for row in self.findAll("table#overview tbody tr")]
        self.assertEqual(sorted(tables), ["examlocation", "examorder-H", "examorder-P", "examreport"])
        self.assertTrue(self.findAll("svg#chart"))
        self.assertIn(FAILED_ERROR, self.find("table#newest-failures").text)
        self.assertIn("tavrinmiddle", self.find("section#services").text)
        self.shot("overview")

    def test_2_the_failed_page_shows_each_failure_with_its_error_and_filters(self):
        self.signIn("olivia")
        self.open("/failed")
        self.shot("failed")
        failed = f"examorder:{ROWS['failed']}"
        row = self.find(f'table#failed-rows tr[data-row="{failed}"]')
        self.assertEqual(row.find_element("css selector", "td.error-text").text, FAILED_ERROR)
        link = urllib.parse.urlsplit(row.find_element("css selector", "a.row-link").get_attribute("href"))
        self.assertEqual((link.path, urllib.parse.parse_qs(link.query)),
                         ("/row", {"table": ["examorder"], "id": [ROWS["failed"]]}))

        stuck = self.find(f'table#stuck-rows tr[data-row="examreport:{ROWS["stuck"]}"]')
        self.assertIn("ACC-BR-STUCK", stuck.text)

        script = f"examorder:{ROWS['script']}"
        for field, value, expected in [("accession", "ACC-BR-FAIL", [failed]),
                                       ("error", "subject is required", [failed]),
                                       ("error", "onerror", [script]),
                                       ("accession", "ACC-NONE", [])]:
            with self.subTest(field=field, value=value):
                self.open("/failed")
                box = self.find(f'form#filter [name="{field}"]')
                box.clear()
                box.send_keys(value)
                self.navigate(box.submit)
                shown = [tr.get_attribute("data-row") for tr in self.findAll("table#failed-rows tr[data-row]")]
                self.assertEqual(shown, expected)

    def test_3_requeue_asks_first_then_the_dispatcher_delivers_the_row(self):
        self.signIn("olivia")
        self.open("/failed")
        self.find(f'form#requeue-form input[name="row"][value="examorder:{ROWS["failed"]}"]').click()
        self.click("#requeue-selected")
        self.assertIn("ACC-BR-FAIL", self.find("table#confirm-rows").text)
        self.assertEqual(self.protocol("failed"), "1,2", "requeued before it was confirmed")
        self.shot("confirm")
        self.click("#confirm")
        self.assertEqual(self.find("p#outcome").text, "Requeued 1 row(s).")
        self.shot("outcome")

        def delivered():
            self.open(f"/row?table=examorder&id={ROWS['failed']}")
            return self.find("span#row-state").text == "done"

        self.assertTrue(eventually(delivered, 60, 1.0), "the row page never showed it done")
        self.assertEqual(self.protocol("failed"), "1,1")
        self.assertEqual(status(STACK.fhirURL + "ServiceRequest/ACC-BR-FAIL"), 200)
        self.assertIn("olivia", self.find("table#journal").text, "the journal does not say who requeued it")
        self.shot("row")

    def test_4_a_patient_name_holding_markup_is_shown_as_text(self):
        self.signIn("olivia")
        from selenium.webdriver.common.by import By
        self.open(f"/row?table=examorder&id={ROWS['script']}")
        name = self.browser.find_element(
            By.XPATH, "//dl[@id='row-fields']/dt[normalize-space()='patient_name']/following-sibling::dd[1]")
        self.assertEqual(name.text, SCRIPT_NAME)
        self.open("/search?q=BR-PAT-2")
        self.assertIn(SCRIPT_NAME, self.find("table#search-results").text)
        self.shot("search")
        for path in [f"/row?table=examorder&id={ROWS['script']}", "/search?q=BR-PAT-2", "/failed", "/"]:
            with self.subTest(path=path):
                self.open(path)
                self.assertNoAlert()
                self.assertEqual(self.browser.find_elements(By.XPATH, "//script[not(@src)] | //img[@onerror]"), [])
                code, _, body = self.consoleRequest(path)
                self.assertEqual(code, 200)
                self.assertNotIn("<script>alert", body)
                self.assertNotIn("<img src=x", body)

    def test_5_a_post_without_its_csrf_token_is_refused(self):
        self.signIn("olivia")
        script = f"examorder:{ROWS['script']}"
        # The first step (to the confirmation) and the second (the requeue itself), each without its token.
        for step in ["select", "confirm"]:
            with self.subTest(step=step):
                self.open("/failed")
                self.find(f'form#requeue-form input[name="row"][value="{script}"]').click()
                if step == "select":
                    self.browser.execute_script("document.querySelector('#requeue-form [name=csrf]').remove()")
                    self.click("#requeue-selected")
                else:
                    self.click("#requeue-selected")
                    self.browser.execute_script("document.querySelector('#confirm-form [name=csrf]').remove()")
                    self.click("#confirm")
                self.assertForbidden()
        code, _, _ = self.consoleRequest("/requeue", "POST", {"row": script, "confirm": "yes"})
        self.assertEqual(code, 403)
        code, _, _ = self.consoleRequest("/requeue", "POST", {"row": script, "confirm": "yes", "csrf": "forged"})
        self.assertEqual(code, 403)
        self.assertEqual(self.protocol("script"), "1,2")

    def test_6_a_viewer_sees_no_requeue_controls_and_cannot_requeue(self):
        self.signIn("victor")
        self.open("/failed")
        self.assertTrue(self.findAll("table#failed-rows tr[data-row]"), "a viewer sees the failed rows")
        self.open(f"/row?table=examorder&id={ROWS['script']}")
        self.assertEqual(self.find("span#row-state").text, "failed")
        for path in ["/failed", f"/row?table=examorder&id={ROWS['script']}"]:
            with self.subTest(path=path):
                self.open(path)
                self.assertEqual(self.findAll('#requeue-form, #requeue-selected, #requeue-row, input[name="row"]'),
                                 [])

        token = self.find('form#signout-form input[name="csrf"]').get_attribute("value")
        row = f"examorder:{ROWS['script']}"
        self.submitForged({"row": row, "csrf": token})
        self.assertForbidden()
        self.open("/failed")
        self.submitForged({"row": row, "confirm": "yes", "csrf": token})
        self.assertForbidden()
        code, _, _ = self.consoleRequest("/requeue", "POST", {"row": row, "confirm": "yes", "csrf": token})
        self.assertEqual(code, 403)
        self.assertEqual(self.protocol("script"), "1,2")

    def test_7_sign_out_ends_the_session(self):
        self.signIn("olivia")
        cookie = self.sessionCookie()
        self.assertEqual((cookie["httpOnly"], cookie["sameSite"], cookie["secure"], cookie["path"]),
                         (True, "Strict", False, "/"))
        self.click("#signout")
        self.assertEqual(self.path(), "/signin")

        # The old cookie, sent again, opens nothing.
        self.browser.add_cookie({"name": cookie["name"], "value": cookie["value"], "path": "/"})
        self.open("/failed")
        self.assertEqual(self.path(), "/signin")
        code, headers, _ = rawRequest(STACK.consoleURL + "/", headers={
            "Cookie": f"tavrin_console_session={cookie['value']}"})
        self.assertEqual((code, urllib.parse.urlsplit(headers["Location"]).path), (303, "/signin"))

    def test_8_every_answer_carries_the_security_headers(self):
        expected = {
            "X-Frame-Options": "DENY",
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
        }
        # Every answer: pages, the sign-in redirect, a missing page, the assets and the probes.
        for path, code in [("/signin", 200), ("/", 303), ("/no-such-page", 404), ("/static/console.css", 200),
                           ("/static/console.js", 200), ("/static/icon.svg", 200), ("/health", 200), ("/ready", 200)]:
            with self.subTest(path=path):
                answer, headers, _ = rawRequest(STACK.consoleURL + path)
                self.assertEqual(answer, code)
                policy = headers.get("Content-Security-Policy", "")
                for directive in ["default-src 'none'", "script-src 'self'", "frame-ancestors 'none'",
                                  "form-action 'self'", "base-uri 'none'"]:
                    self.assertIn(directive, policy)
                for name, value in expected.items():
                    self.assertEqual(headers.get(name), value, name)
        _, headers, _ = rawRequest(STACK.consoleURL + "/signin")
        self.assertIn("no-store", headers.get("Cache-Control", ""))


def parseArguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--admin", required=True, help="tavrinmiddle-admin")
    parser.add_argument("--dispatcher", required=True, help="tavrinmiddle")
    parser.add_argument("--standins", required=True, help="tavrin-standins")
    parser.add_argument("--source-dir", required=True, help="the source tree (for db/middleware.sql)")
    parser.add_argument("--screenshots", help="folder for the screenshots (CONSOLE_SCREENSHOTS wins)")
    parser.add_argument("cases", nargs="*", help="unittest names of the cases to run (default: all)")
    args = parser.parse_args()
    for name in ["admin", "dispatcher", "standins", "source_dir"]:
        setattr(args, name, os.path.abspath(getattr(args, name)))  # the programs run in folders of their own
    args.screenshots = os.environ.get("CONSOLE_SCREENSHOTS") or args.screenshots or os.path.join(
        tempfile.gettempdir(), "console-screenshots")
    return args


def checkPrerequisites():
    for name in ["TEST_PG_URL", "TEST_FHIR_SERVER"]:
        if not os.environ.get(name):
            skipOrFail(f"{name} is not set (run scripts/test)")
    for program in [CHROMIUM, CHROMEDRIVER]:
        if not os.access(program, os.X_OK):
            skipOrFail(f"{program} is missing (Debian packages chromium and chromium-driver)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        skipOrFail("selenium is missing (Debian package python3-selenium)")


def main():
    global ARGS, STACK
    ARGS = parseArguments()
    checkPrerequisites()
    os.makedirs(ARGS.screenshots, exist_ok=True)
    STACK = Stack(ARGS)
    try:
        ROWS.update(seedRows(STACK.db))
        loader = unittest.TestLoader()
        if ARGS.cases:
            suite = loader.loadTestsFromNames([f"ConsoleInBrowser.{c}" for c in ARGS.cases], sys.modules[__name__])
        else:
            suite = loader.loadTestsFromTestCase(ConsoleInBrowser)
        result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
        if not result.wasSuccessful():
            print(STACK.logTails(), file=sys.stderr)
        print(f"screenshots in {ARGS.screenshots}")
        return 0 if result.wasSuccessful() else 1
    finally:
        STACK.stop()


if __name__ == "__main__":
    sys.exit(main())
