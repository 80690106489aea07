// The parts of vimzo.user: the user record and the account functions.
#ifndef VIMZO_PYTHON_VIMZO_USER_IMPL_USER_H_
#define VIMZO_PYTHON_VIMZO_USER_IMPL_USER_H_

#include <pybind11/pybind11.h>

namespace vimzo::python::user {

namespace py = pybind11;

// The class User.
void RegisterUser(py::module_& m);

// create, delete, get_backup_reminder and change_credentials, each wrapped
// as the module loads.
void RegisterAccounts(py::module_& m);

}  // namespace vimzo::python::user

#endif  // VIMZO_PYTHON_VIMZO_USER_IMPL_USER_H_
