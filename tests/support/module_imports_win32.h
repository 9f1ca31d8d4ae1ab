// Windows only: replacing one entry of a loaded module's import address table.
//
// A program that links a DLL cannot interpose the DLL's calls into the system
// the way an ELF executable does: the DLL calls through its own import table.
// The test support instead rewrites the slot in that table, so that the
// shipped DLL itself calls the test's function from then on.
#ifndef VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H
#define VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H

namespace vexaryco_test {

// In the loaded module `module` (a file name such as L"VEXAryco.dll"; null for
// the program itself), points the import of `function` from the library
// `library` (e.g. "KERNEL32.dll", compared without regard to case) at
// `replacement`. Returns the address the slot held, or null when the module
// is not loaded or does not import that function.
void* replace_import(const wchar_t* module, const char* library, const char* function,
                     void* replacement);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_MODULE_IMPORTS_WIN32_H
