#pragma once

// Where the build put what the tests start or read. Each program defines the ones it uses
// (nerelio_test_paths in its CMakeLists.txt); they are absolute paths, constant from the start.
namespace TestPaths {
extern const char* const serviceBin;         // the stand-in service
extern const char* const serviceTls;         // its certificate folder (ca.pem)
extern const char* const agentBin;           // the tray agent
extern const char* const webSigninBin;       // the agent's web sign-in helper
extern const char* const desktopEntry;       // the agent's .desktop file
extern const char* const sniWatcher;         // the tray host stand-in (a script)
extern const char* const screenshots;        // the folder screenshots go to
extern const char* const fakeBluezTemplate;  // the fake bluetoothd (a dbusmock template)
extern const char* const standinV8;          // the stand-in library, 0.7/0.8 interface
extern const char* const standinV9;          // the same, 0.9 interface
extern const char* const standinNomodel;     // one lacking dc_descriptor_get_model
extern const char* const standinLibrary;     // the stand-in a catalogue is read from
extern const char* const settingsWriter;     // the child that keeps rewriting a settings file
extern const char* const udevRules;          // the packaged udev rules
}  // namespace TestPaths
