// Permissions: the eight flags that an access record grants one user of one
// container. The server enforces them; here they are only built, changed,
// printed and compared. The integer form (0 to 255) is the exchange form.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "python/support/checks.h"
#include "python/support/module.h"

namespace py = pybind11;

namespace vimzo::python {
namespace {

// Bit offsets in the integer form. They do not follow the order of the
// groups; the exchange form fixes them.
constexpr int kContainerDownloadBit = 0;
constexpr int kContainerDecryptBit = 1;
constexpr int kContainerUploadBit = 2;
constexpr int kAccessViewBit = 3;
constexpr int kAccessModifyBit = 4;
constexpr int kContainerTypeModifyBit = 5;
constexpr int kContainerTypeViewBit = 6;
constexpr int kContainerAccessEventsBit = 7;

constexpr int kEveryFlag = 255;
constexpr int kDefaultRecipient = (1 << kContainerDownloadBit) | (1 << kContainerDecryptBit) |
                                  (1 << kContainerAccessEventsBit) | (1 << kAccessViewBit);

// The flags of one mask. A mask and its groups share it, so that a flag set
// through a group is seen by the mask at once.
struct Flags {
  std::uint8_t bits = 0;

  bool Get(int bit) const { return (bits >> bit) & 1U; }
  void Set(int bit, bool on) {
    const auto mask = static_cast<std::uint8_t>(1U << bit);
    bits = on ? static_cast<std::uint8_t>(bits | mask) : static_cast<std::uint8_t>(bits & ~mask);
  }
};
using SharedFlags = std::shared_ptr<Flags>;

struct Permissions {
  SharedFlags flags;
};
struct ContainerGroup {
  SharedFlags flags;
};
struct ContainerTypeGroup {
  SharedFlags flags;
};
struct AccessGroup {
  SharedFlags flags;
};

// The names of the set flags appear in this order in the text form.
struct Named {
  const char* name;
  int bit;
};
constexpr Named kTextOrder[] = {
    {"container.download", kContainerDownloadBit},
    {"container.decrypt", kContainerDecryptBit},
    {"container.upload", kContainerUploadBit},
    {"container.access_events", kContainerAccessEventsBit},
    {"container.type.view", kContainerTypeViewBit},
    {"container.type.modify", kContainerTypeModifyBit},
    {"access.view", kAccessViewBit},
    {"access.modify", kAccessModifyBit},
};

// Whether bit `offset` of `value` is set, by the host's own operators, so
// that any integer (of any size, negative ones in two's complement, bools)
// works and anything else fails with the host's TypeError. Shifting right
// rather than testing against 1 << offset keeps a huge offset cheap.
bool TestBit(const py::object& value, const py::object& offset) {
  py::object shifted =
      py::reinterpret_steal<py::object>(PyNumber_Rshift(value.ptr(), offset.ptr()));
  if (!shifted) throw py::error_already_set();
  py::object bit =
      py::reinterpret_steal<py::object>(PyNumber_And(shifted.ptr(), py::int_(1).ptr()));
  if (!bit) throw py::error_already_set();
  return IsTrue(bit);
}

SharedFlags FromValue(const py::object& value) {
  auto flags = std::make_shared<Flags>();
  // The groups' order: container's own flags, its type group, then access.
  for (int bit :
       {kContainerDownloadBit, kContainerDecryptBit, kContainerUploadBit, kContainerAccessEventsBit,
        kContainerTypeViewBit, kContainerTypeModifyBit, kAccessViewBit, kAccessModifyBit}) {
    flags->Set(bit, TestBit(value, py::int_(bit)));
  }
  return flags;
}

std::string Text(const Flags& flags) {
  std::string names;
  for (const Named& flag : kTextOrder) {
    if (!flags.Get(flag.bit)) continue;
    if (!names.empty()) names += '|';
    names += flag.name;
  }
  return "<Permission(" + names + ") int=" + std::to_string(flags.bits) + ">";
}

// A read/write boolean attribute over one bit; any value is taken by its
// truth, as `if` would.
template <typename Group>
void Flag(py::class_<Group>& group, const char* name, int bit) {
  group.def_property(
      name, [bit](const Group& self) { return self.flags->Get(bit); },
      [bit](Group& self, const py::object& value) { self.flags->Set(bit, IsTrue(value)); });
}

void RegisterPermissions(py::module_& m) {
  py::class_<ContainerTypeGroup> type_group(m, "_ContainerTypeFlags",
                                            "The flags of a container's type: view, modify.");
  Flag(type_group, "view", kContainerTypeViewBit);
  Flag(type_group, "modify", kContainerTypeModifyBit);

  py::class_<ContainerGroup> container_group(
      m, "_ContainerFlags",
      "The container's flags: download, decrypt, upload, access_events, and the group type.");
  Flag(container_group, "download", kContainerDownloadBit);
  Flag(container_group, "decrypt", kContainerDecryptBit);
  Flag(container_group, "upload", kContainerUploadBit);
  Flag(container_group, "access_events", kContainerAccessEventsBit);
  container_group.def_property_readonly(
      "type", [](const ContainerGroup& self) { return ContainerTypeGroup{self.flags}; });

  py::class_<AccessGroup> access_group(m, "_AccessFlags",
                                       "The flags of the access list: view, modify.");
  Flag(access_group, "view", kAccessViewBit);
  Flag(access_group, "modify", kAccessModifyBit);

  py::class_<Permissions> cls(
      m, "Permissions",
      "The eight permission flags of one user for one container, in the groups `container` "
      "(with `container.type`) and `access`; int() gives the 8-bit integer form.");
  cls.def(py::init([](const py::object& value) { return Permissions{FromValue(value)}; }),
          py::arg("value") = kEveryFlag,
          "Each flag is set when its bit is set in the integer `value`; higher bits are "
          "ignored.")
      .def_static("_test_bit", &TestBit, py::arg("value"), py::arg("offset"),
                  "Whether bit `offset` of the integer `value` is set.")
      .def_property_readonly("container",
                             [](const Permissions& self) { return ContainerGroup{self.flags}; })
      .def_property_readonly("access",
                             [](const Permissions& self) { return AccessGroup{self.flags}; })
      .def("__int__", [](const Permissions& self) { return static_cast<int>(self.flags->bits); })
      .def("__repr__", [](const Permissions& self) { return Text(*self.flags); })
      .def("__str__", [](const Permissions& self) { return Text(*self.flags); })
      // The other operand is converted as int() converts it, so a mask
      // equals the plain number of its integer form; None, lists and text
      // that spells no integer fail rather than compare unequal.
      .def("__eq__",
           [](const Permissions& self, const py::object& other) {
             py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(other.ptr()));
             if (!number) throw py::error_already_set();
             return number.equal(py::int_(self.flags->bits));
           })
      .def("__ne__", [](const py::object& self,
                        const py::object& other) { return !IsTrue(self.attr("__eq__")(other)); })
      // Copies and pickles rebuild the mask from its integer form.
      .def("__reduce__", [](const py::object& self) {
        return py::make_tuple(
            py::type::of(self),
            py::make_tuple(py::int_(self.cast<const Permissions&>().flags->bits)));
      });
  cls.attr("__hash__") = py::none();

  cls.attr("_container_download_bit") = kContainerDownloadBit;
  cls.attr("_container_decrypt_bit") = kContainerDecryptBit;
  cls.attr("_container_upload_bit") = kContainerUploadBit;
  cls.attr("_access_view_bit") = kAccessViewBit;
  cls.attr("_access_modify_bit") = kAccessModifyBit;
  cls.attr("_container_type_modify_bit") = kContainerTypeModifyBit;
  cls.attr("_container_type_view_bit") = kContainerTypeViewBit;
  cls.attr("_container_access_events_bit") = kContainerAccessEventsBit;

  // One shared object: whoever takes it shares its flags.
  m.attr("DEFAULT_RECIP_PERMISSIONS") = cls(kDefaultRecipient);
}

}  // namespace
}  // namespace vimzo::python

VIMZO_MODULE(permissions, m) {
  m.doc() = "The permission mask of an access record: Permissions, DEFAULT_RECIP_PERMISSIONS.";
  vimzo::python::RegisterPermissions(m);
}
