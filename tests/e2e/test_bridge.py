"""The command bridge's corners in the real window: texts that are not valid Unicode as the script
strings themselves hold them, and calls made after the document's address changed. Every call
here must be answered; each waits at most a second (a call left unanswered would wait for good)."""

import unittest

from harness import Desktop, Session

PAGE = "torvi://localhost/index.html"
REFUSED = {"ok": False, "error": "Commands are only accepted from the launcher's page."}

# Calls each [name JSON, arguments JSON] pair the way the page script hands it to the relay, and
# gives each answer's envelope, or "no answer" when none came within a second.
RELAYED = """
    const done = arguments[arguments.length - 1];
    const waiting = new Map();
    document.addEventListener('torvi-answer', e => {
      const cut = e.detail.indexOf(' '), settle = waiting.get(Number(e.detail.slice(0, cut)));
      if (settle) settle(JSON.parse(e.detail.slice(cut + 1)));
    });
    const call = ([name, args], i) => new Promise(settle => {
      const id = 9000 + i;
      waiting.set(id, settle);
      setTimeout(() => settle('no answer'), 1000);
      document.dispatchEvent(new CustomEvent('torvi-call', {detail: JSON.stringify([id, name, args])}));
    });
    Promise.all(arguments[0].map(call)).then(done);"""

# Calls each command through the page's bridge object; gives each answer's envelope, the rejection
# as {"rejected": message}, or "no answer" when neither came within a second.
INVOKED = """
    const done = arguments[arguments.length - 1];
    const call = cmd => Promise.race([
      window.__TORVI_SHELL__.invoke(cmd, {}).then(t => JSON.parse(t), e => ({rejected: String(e && e.message)})),
      new Promise(settle => setTimeout(() => settle('no answer'), 1000))]);
    Promise.all(arguments[0].map(call)).then(done);"""


class BridgeTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.session = Session(self.desktop, ("--automation",))
        self.addCleanup(self.session.close)
        self.session.wait_for_page()

    def invoke_all(self, *commands):
        return self.session.execute_async(INVOKED, list(commands))

    def test_halves_of_surrogate_pairs_get_the_unicode_sentence_raw_or_escaped(self):
        # The relay's JSON.parse turns an escaped half in the event's text into the half itself
        # in the string it posts; the same call, escaped once more, reaches the shell as the escape.
        bad_name = "The command name is not valid Unicode text."
        bad_args = "The arguments of the command sign_in hold text that is not valid Unicode."
        cases = [
            ('"\ud800"', "{}", bad_name),
            ('"sign_\udc00in"', "{}", bad_name),
            ('"sign_in"\udc00', "{}", bad_name),  # after the name's end, where a cut-short text still reads
            ('"sign_in"', '{"username":"\ud800","password":"x"}', bad_args),
            ('"sign_in"', '{"username":"a\udc00\ud800b"}', bad_args),
            ('"sign_in"', '{"\ud800":1}', bad_args),
            ('"sign_in"', '{}\ud800', bad_args),
            # A whole pair is Unicode and reaches the command.
            ('"sign_in"', '{"username":"\ud83d\ude00"}', "The command sign_in is missing its argument password."),
        ]

        def escaped(text):
            return "".join("\\u%04x" % ord(c) if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)

        calls = []
        for name, args, _ in cases:
            calls += [[name, args], [escaped(name), escaped(args)]]
        # WebDriver carries the arguments as JSON text, which holds the halves as escapes.
        answers = self.session.execute_async(RELAYED, calls)
        for i, (name, args, sentence) in enumerate(cases):
            expected = {"ok": False, "error": sentence}
            self.assertEqual(answers[2 * i], expected, "raw: %s %s" % (escaped(name), escaped(args)))
            self.assertEqual(answers[2 * i + 1], expected, "escaped: %s %s" % (escaped(name), escaped(args)))
        # A NUL character and a byte-order mark are Unicode: the texts reach the reader whole, which
        # refuses them in the name and in the arguments alike.
        bad_json_name = {"ok": False, "error": "The command name is not valid JSON."}
        bad_json_args = {"ok": False, "error": "The arguments of the command sign_in are not valid JSON."}
        calls = [['"sign_in"', '{}\u0000x'], ['"sign_in"', 'null\u0000'], ['"sign_in"', '\ufeffnull'],
                 ['"launcher_status"\u0000x', '{}'], ['\ufeff"launcher_status"', '{}']]
        self.assertEqual(self.session.execute_async(RELAYED, calls), [bad_json_args] * 3 + [bad_json_name] * 2)

    def test_calls_after_the_address_changed_are_refused_with_an_answer(self):
        session = self.session
        answered = {"ok": False, "error": "Command no_such_command not found."}
        self.assertEqual(self.invoke_all("no_such_command"), [answered])
        # A fragment changes the address but not the document: the bridge object stays, its calls
        # are refused.
        for start, changed in ((PAGE, PAGE + "#x"), ("torvi://localhost/", "torvi://localhost/#x")):
            session.navigate(start)
            session.wait_for_page()
            session.execute("location.hash = 'x'")
            self.assertEqual(session.execute("return document.URL"), changed)
            self.assertEqual(self.invoke_all("launcher_status", "no_such_command", "window.minimize"),
                             [REFUSED] * 3, changed)
            self.assertEqual(session.execute_async(RELAYED, [['"launcher_status"', "{}"]]), [REFUSED], changed)
        # So does a history entry of another path; back at the page's own address, calls are answered.
        session.execute("history.pushState(null, '', '/assets/hero.png')")
        self.assertEqual(self.invoke_all("launcher_status"), [REFUSED])
        session.execute("history.replaceState(null, '', '/')")
        self.assertEqual(self.invoke_all("no_such_command"), [answered])

        # Loaded afresh at an address with a fragment, the document is told it runs outside the
        # launcher, so the page calls nothing that could wait.
        session.navigate("torvi://localhost/assets/hero.png")
        session.wait_for_page()
        for address in (PAGE + "#x", "torvi://localhost/#x"):
            session.navigate(address)
            session.wait_for_page()
            self.assertEqual(session.execute("return [document.URL, !!window.__TORVI_SHELL__]"), [address, False])


if __name__ == "__main__":
    unittest.main()
