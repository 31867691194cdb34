// The library that builds the internal libraries' shared precompiled header
// (cmake/jvo_pch.h); see jvo_use_lib_pch in cmake/JvoHelpers.cmake.
namespace jvo {
int jvo_lib_pch_host_unused = 0;
}
