/*
 * Checks and loads a module library. checkSharedObject reads the ELF header and refuses anything
 * that is not a 32-bit i386 shared object. ModuleLibrary::load then opens the file with dlopen,
 * resolves both exports and records module 0's identity. Failures come back as one-line strings
 * rather than exceptions, and the dlopen handle belongs to the ModuleLibrary, whose destructor
 * releases it.
 */
#include "host/module_library.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>

namespace host {

std::string checkSharedObject(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot open '" + path + "': " + std::strerror(errno);
  Elf32_Ehdr header{};
  file.read(reinterpret_cast<char*>(&header), sizeof header);
  // A read shorter than the identification bytes, or a wrong magic, means the file is not ELF.
  // Fields past a short read stay zero from the initializer, so the class, machine and type checks
  // then fail on them.
  if (file.gcount() < static_cast<std::streamsize>(EI_NIDENT) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "'" + path + "' is not an ELF shared library";
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_machine != EM_386) {
    return "'" + path + "' is not a 32-bit (i386) library";
  }
  if (header.e_type != ET_DYN) return "'" + path + "' is not a shared library";
  return {};
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path, std::string* error) {
  std::string reason = checkSharedObject(path);
  if (!reason.empty()) {
    *error = reason;
    return nullptr;
  }
  // A path without a slash would make dlopen search the library path instead.
  const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    *error = "cannot load '" + path + "': " + (message != nullptr ? message : "unknown error");
    return nullptr;
  }
  std::unique_ptr<ModuleLibrary> library(new ModuleLibrary);
  // The handle is stored before the exports are checked, so every later early return destroys
  // library and dlcloses the handle.
  library->dlHandle = handle;
  library->libraryPath = path;
  library->getModuleProperties =
      reinterpret_cast<GetModulePropertiesFunction>(dlsym(handle, kGetModulePropertiesName));
  library->makeModule = reinterpret_cast<MakeModuleFunction>(dlsym(handle, kMakeModuleName));
  if (library->getModuleProperties == nullptr || library->makeModule == nullptr) {
    *error = "'" + path + "' does not export " +
             (library->getModuleProperties == nullptr ? kGetModulePropertiesName : kMakeModuleName);
    return nullptr;
  }
  ModuleProperties properties{};
  // Module index 0 must be accepted, because its properties supply the identity recorded below.
  if (library->getModuleProperties(0, &properties) == 0) {
    *error = "'" + path + "' refuses module index 0 (getModuleProperties returned 0)";
    return nullptr;
  }
  // Null strings from the module become empty strings.
  auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
  library->moduleIdentity = {text(properties.identifier), text(properties.displayName),
                             text(properties.aboutText), properties.interfaceVersion};
  return library;
}

ModuleLibrary::~ModuleLibrary() {
  if (dlHandle != nullptr) dlclose(dlHandle);
}

}  // namespace host
