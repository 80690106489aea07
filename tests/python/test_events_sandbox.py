"""The event query end to end: key-file events that account actions cause on the sandbox,
read back over several pages."""
import datetime
import tempfile
import unittest

from sandboxing import Sandbox
from shared_fixtures import restore_session
from vimzo.crypto.keys import AuthKey, DerivationKey
from vimzo.event import Event
from vimzo.providers import _provider
from vimzo.providers.server import client, events

PASSWORD = "events test password"
PASSPHRASE = "events test passphrase"
APP = "events tests"


class KeyFileEventsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox(page_size=2).start()
        cls.addClassCleanup(cls.sandbox.stop)

    def setUp(self):
        restore_session(self)
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.provider = _provider.Provider()
        self.provider.initialize(self.sandbox.api_key, server_url=self.sandbox.url,
                                 app_name=APP, root_dir=folder.name)
        self.addCleanup(self.provider.logout)
        # added, updated twice, accessed twice: five events, three pages and more.
        self.user = self.provider.user.create(signing_key=AuthKey(),
                                              derivation_key=DerivationKey())
        self.provider.login(user=self.user)
        self.user.lockbox.encrypt(password=PASSWORD, passphrase=PASSPHRASE)
        for _ in range(3):
            self.provider.lockbox.update_or_create(self.user.lockbox, reminder="r",
                                                   passphrase=PASSPHRASE)
        for _ in range(2):
            client.get("users/%s/lockbox" % self.user.id, auth=False)

    def distinct(self, found):
        """The events without the boundary events that later pages repeat."""
        self.assertTrue(all(type(event) is Event for event in found))
        ids = [event.id for event in found]
        self.assertEqual(ids, sorted(ids))
        return [event for i, event in enumerate(found) if i == 0 or found[i - 1].id != event.id]

    def test_every_key_file_event_across_pages(self):
        found = events.get(type="lockbox")
        mine = self.distinct(found)
        self.assertGreater(len(found), len(mine))  # pages were joined on their boundary
        self.assertEqual([event.action for event in mine],
                         ["added", "updated", "updated", "accessed", "accessed"])
        for event in mine:
            self.assertEqual((event.type, event.client_app_name), ("keysFile", APP))
            self.assertIsInstance(event.date, datetime.datetime)
            self.assertIsNotNone(event.date.tzinfo)

    def test_by_action_and_from_a_starting_id(self):
        updated = self.distinct(events.get(type="lockbox", action="updated"))
        self.assertEqual([event.action for event in updated], ["updated", "updated"])
        everything = self.distinct(events.get(type="lockbox"))
        later = self.distinct(events.get(type="lockbox", starting_event_id=everything[3].id))
        self.assertEqual(later, everything[3:])
        self.assertEqual(events.get(type="container"), [])

    def test_after_logout_the_query_is_refused(self):
        self.provider.logout()
        with self.assertRaises(RuntimeError) as caught:
            events.get(type="lockbox")
        self.assertEqual(str(caught.exception), "Must login!")


if __name__ == "__main__":
    unittest.main()
