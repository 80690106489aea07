import gc
import inspect
import threading
import unittest
import weakref

from vimzo import providers
from vimzo.providers import _provider


class User:
    def __init__(self, id):
        self.id = id


class ScopeTest(unittest.TestCase):
    def setUp(self):
        with providers.get() as provider:
            self.session = provider.session
        self.addCleanup(setattr, self.session, "user", self.session.user)

    def test_yields_a_provider_whose_session_has_nobody_logged_in(self):
        self.session.user = None
        with providers.get() as provider:
            self.assertIs(provider.session, self.session)
            self.assertIsNone(provider.session.user)

    def test_session_user_is_the_logged_in_user(self):
        user = User("u-1")
        self.session.user = user
        with providers.get() as provider:
            self.assertIs(provider.session.user, user)
            self.assertEqual(provider.session.user.id, "u-1")

    def test_nests_on_one_thread_and_in_other_threads(self):
        with providers.get() as outer:
            with providers.get() as inner:
                self.assertIs(inner, outer)
            with providers.get() as again:
                self.assertIs(again, outer)
        seen = []
        def use():
            with providers.get() as provider:
                seen.append(provider.session)
        threads = [threading.Thread(target=use) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(seen, [self.session] * 4)

    def test_every_error_passes_through(self):
        for error in (ValueError("v"), KeyError("k"), KeyboardInterrupt(), GeneratorExit(),
                      SystemExit(3)):
            with self.subTest(error=type(error).__name__):
                with self.assertRaises(type(error)) as caught:
                    with providers.get():
                        with providers.get():
                            raise error
                self.assertIs(caught.exception, error)

    def test_a_provider_that_keeps_its_scope_is_still_collected(self):
        provider = _provider.Provider()
        self.addCleanup(setattr, _provider, "active", _provider.active)
        _provider.active = provider
        provider.scope = providers.get()
        _provider.active = None
        gone = weakref.ref(provider)
        del provider
        gc.collect()
        self.assertIsNone(gone())

    def test_signatures_name_no_binding_internals(self):
        from vimzo.access import Access
        from vimzo.providers.server import client
        from vimzo.user import User
        for function in (client.server_url, type(providers.get()).__enter__,
                         Access.created_at.fget, Access.created_by.fget, User.lockbox.fget):
            with self.subTest(function=function.__name__):
                shown = (function.__doc__ or "") + str(inspect.signature(function))
                self.assertNotIn("detail::", shown)

    def test_a_session_made_anew_has_nobody_logged_in(self):
        self.assertIsNone(type(self.session)().user)
        with providers.get() as provider:
            self.assertIs(type(provider)().session, self.session)

    def test_takes_no_arguments(self):
        with self.assertRaises(TypeError):
            providers.get(None)


if __name__ == "__main__":
    unittest.main()
