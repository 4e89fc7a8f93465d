// A DLL with nothing but a registry script: loaded from long and odd paths to
// check the "Module" replacements.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
