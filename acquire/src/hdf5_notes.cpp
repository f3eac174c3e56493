// Reading back the string attributes a writer of several runs in one file left on their
// groups (the central store's state), through the same HDF5 library that writes them.
#include <hdf5.h>

#include <string>
#include <utility>
#include <vector>

#include "quenlix_hdf5.h"

namespace qxa {

namespace {

// An HDF5 id closed by the function HDF5 closes its kind with.
class Handle {
 public:
  explicit Handle(hid_t id) : id_(id) {}
  ~Handle() {
    if (id_ >= 0) H5Idec_ref(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
};

// The string attribute `name` of `object` (variable or fixed length); false when it has none
// or it is not a string.
bool ReadString(hid_t object, const char* name, std::string* text) {
  if (H5Aexists(object, name) <= 0) return false;
  Handle attribute(H5Aopen(object, name, H5P_DEFAULT));
  Handle type(attribute.ok() ? H5Aget_type(attribute.get()) : -1);
  if (!type.ok() || H5Tget_class(type.get()) != H5T_STRING) return false;
  if (H5Tis_variable_str(type.get()) > 0) {
    Handle memory(H5Tcopy(H5T_C_S1));
    H5Tset_size(memory.get(), H5T_VARIABLE);
    H5Tset_cset(memory.get(), H5Tget_cset(type.get()));
    char* value = nullptr;
    if (H5Aread(attribute.get(), memory.get(), &value) < 0) return false;
    *text = value != nullptr ? value : "";
    H5free_memory(value);
    return true;
  }
  const size_t size = H5Tget_size(type.get());
  std::string value(size, '\0');
  if (H5Aread(attribute.get(), type.get(), value.data()) < 0) return false;
  value.resize(value.find('\0') == std::string::npos ? size : value.find('\0'));
  *text = std::move(value);
  return true;
}

struct Visit {
  const char* name;
  std::vector<std::pair<std::string, std::string>>* notes;
};

herr_t OneGroup(hid_t file, const char* group, const H5L_info_t*, void* data) {
  auto& visit = *static_cast<Visit*>(data);
  Handle object(H5Oopen(file, group, H5P_DEFAULT));
  std::string text;
  if (object.ok() && H5Iget_type(object.get()) == H5I_GROUP &&
      ReadString(object.get(), visit.name, &text)) {
    visit.notes->emplace_back(group, text);
  }
  return 0;
}

}  // namespace

bool ReadGroupNotes(const std::string& path, const std::string& name,
                    std::vector<std::pair<std::string, std::string>>* notes, std::string* error) {
  notes->clear();
  Handle access(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG);
  // Opened as a reader while it is written: also a file whose writer was killed with it open.
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, access.get()));
  if (!file.ok()) {
    *error = "cannot open " + path + " (is it an HDF5 file?)";
    return false;
  }
  H5F_info2_t info{};
  if (H5Fget_info2(file.get(), &info) >= 0 && info.super.version < 3) {
    *error = path + " is in an older HDF5 file format (superblock version " +
             std::to_string(info.super.version) +
             ", as a program that does not ask for the newest format writes it): going on in "
             "it needs version 3, for readers while it is written. Write into a new file, or "
             "make a copy in the newest format with h5repack -L";
    return false;
  }
  Visit visit{name.c_str(), notes};
  if (H5Literate(file.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr, OneGroup, &visit) < 0) {
    *error = "cannot read the groups of " + path;
    return false;
  }
  return true;
}

}  // namespace qxa
