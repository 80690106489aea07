// User accounts: the user record and the functions that create, delete and
// re-credential accounts and read a user's passphrase reminder.
#include "python/vimzo/user_impl/user.h"

#include <pybind11/pybind11.h>

#include "python/support/module.h"

namespace py = pybind11;

VIMZO_MODULE(user, m) {
  using namespace vimzo::python;
  m.doc() = "Users and their accounts.";
  user::RegisterUser(m);
  user::RegisterAccounts(m);
}
