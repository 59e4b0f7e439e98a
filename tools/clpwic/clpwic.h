// The clipboard-file decoder for the Windows Imaging Component: its
// identities, and what the DLL's exports call.
#ifndef CLPWIC_H
#define CLPWIC_H

#include <windows.h>

#include <string>

namespace clpwic {

// {9E16B96D-0A35-4232-B47A-246D3EEA784F}: the decoder's class.
constexpr GUID kDecoderClsid = {0x9e16b96d, 0x0a35, 0x4232, {0xb4, 0x7a, 0x24, 0x6d, 0x3e, 0xea, 0x78, 0x4f}};
// {9152ED88-FC9A-4F89-8F94-9DE97D5224E6}: the container format, clipboard files.
constexpr GUID kContainerFormat = {0x9152ed88, 0xfc9a, 0x4f89, {0x8f, 0x94, 0x9d, 0xe9, 0x7d, 0x52, 0x24, 0xe6}};
// {430D90CB-0BB6-4229-966B-335C51C983B6}: the vendor, us.
constexpr GUID kVendor = {0x430d90cb, 0x0bb6, 0x4229, {0x96, 0x6b, 0x33, 0x5c, 0x51, 0xc9, 0x83, 0xb6}};

// The folder this DLL was loaded from, with a trailing backslash: the
// kernel and the filter module lie beside it.
std::wstring ownFolder();

HRESULT classObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT canUnloadNow();
// Writes (or removes) the decoder's keys under HKEY_CURRENT_USER's classes,
// or HKEY_LOCAL_MACHINE's for every user.
HRESULT registerServer(bool allUsers);
HRESULT unregisterServer(bool allUsers);

}  // namespace clpwic

#endif
