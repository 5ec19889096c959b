// The built module as PAM finds it: it loads on its own with every symbol bound at once (PAM
// silently skips a module that does not), it exports its three service functions and nothing else,
// and the two that have nothing to do answer the same whatever they are given. This program links
// no PAM library, so the module must bring everything it needs.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The names the module's dynamic symbol table defines for others to bind to.
std::set<std::string> dynamicExports(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  if (std::string(reinterpret_cast<const char*>(header->e_ident), 4) != ELFMAG ||
      header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shoff + uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > bytes.size()) {
    return names;
  }
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    if (sections[i].sh_offset + sections[i].sh_size > bytes.size() ||
        strings.sh_offset + strings.sh_size > bytes.size()) {
      continue;
    }
    auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      const Elf64_Sym& symbol = symbols[s];
      int binding = ELF64_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT ||
          symbol.st_name >= strings.sh_size) {
        continue;
      }
      names.insert(bytes.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

using ServiceFunction = int (*)(void* pamh, int flags, int argc, const char** argv);

class PamModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = dlopen(PAM_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle != nullptr) dlclose(handle);
  }
  ServiceFunction function(const char* name) {
    return reinterpret_cast<ServiceFunction>(dlsym(handle, name));
  }
  void* handle = nullptr;
};

TEST_F(PamModuleTest, ExportsTheThreeServiceFunctionsOnly) {
  EXPECT_EQ(dynamicExports(PAM_MODULE_PATH),
            (std::set<std::string>{"pam_sm_acct_mgmt", "pam_sm_authenticate", "pam_sm_setcred"}));
  for (const char* absent : {"pam_sm_open_session", "pam_sm_close_session", "pam_sm_chauthtok"}) {
    EXPECT_EQ(dlsym(handle, absent), nullptr) << absent;
  }
}

TEST_F(PamModuleTest, SetcredSucceedsAndAccountManagementStandsAsideWhateverTheyAreGiven) {
  ServiceFunction setcred = function("pam_sm_setcred");
  ServiceFunction acctMgmt = function("pam_sm_acct_mgmt");
  ASSERT_NE(setcred, nullptr);
  ASSERT_NE(acctMgmt, nullptr);
  const char* args[] = {"gate", nullptr, "x"};
  struct Call {
    int flags;
    int argc;
    const char** argv;
  } calls[] = {{0, 0, nullptr},
               {PAM_SILENT | PAM_ESTABLISH_CRED, 3, args},
               {PAM_DELETE_CRED, -1, nullptr},
               {~0, 1, args}};
  for (const Call& c : calls) {
    EXPECT_EQ(setcred(nullptr, c.flags, c.argc, c.argv), PAM_SUCCESS);
    EXPECT_EQ(acctMgmt(nullptr, c.flags, c.argc, c.argv), PAM_IGNORE);
  }
}

}  // namespace
