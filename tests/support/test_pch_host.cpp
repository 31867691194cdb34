// The program that builds the test programs' shared precompiled header
// (cmake/jvo_test_pch.h); see tests/CMakeLists.txt. It is never run.
int main() { return 0; }
