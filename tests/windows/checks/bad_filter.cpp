// A filter module with faults a host would trip over, each .def showing one,
// for checking that the DLL table check sees them.
#include <cstdint>

extern "C" int64_t zkOpenFile(const void* name, int32_t flags, int32_t mode);

extern "C" int32_t fltInfo(void*) { return 0; }
extern "C" int32_t fltLoad(void* request) {
    return static_cast<int32_t>(zkOpenFile(request, 0, 0x100));
}
extern "C" int32_t fltSave(void*) { return 0; }
extern "C" intptr_t ZORV_Load(void*, void*, void*, void*) { return 0; }
extern "C" int32_t fltExtra(void*) { return 0; }
int32_t fltDecorated(void*) { return 0; }  // C++ linkage: a mangled name
