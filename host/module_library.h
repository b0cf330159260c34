// A module library loaded with the dynamic loader: its two exports and its identity.
#pragma once

#include <memory>
#include <string>

#include "framework/host_interface.h"

namespace host {

struct ModuleIdentity {
  std::string identifier;
  std::string displayName;
  std::string aboutText;
  int32_t interfaceVersion = 0;
};

class ModuleLibrary {
 public:
  // Loads the library at `path` and reads module 0's identity. On failure returns null and
  // writes a one-line reason to *error (missing file, not an i386 shared object, missing
  // export, refusal of module index 0).
  static std::unique_ptr<ModuleLibrary> load(const std::string& path, std::string* error);
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  const std::string& path() const { return libraryPath; }
  const ModuleIdentity& identity() const { return moduleIdentity; }

  // The raw exports, for callers that exercise the boundary directly.
  GetModulePropertiesFunction getModuleProperties = nullptr;
  MakeModuleFunction makeModule = nullptr;

 private:
  ModuleLibrary() = default;
  void* dlHandle = nullptr;
  std::string libraryPath;
  ModuleIdentity moduleIdentity;
};

// Checks that `path` is a readable ELF shared object for i386; returns an empty string when it
// is, else a one-line reason.
std::string checkSharedObject(const std::string& path);

}  // namespace host
