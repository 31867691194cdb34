// The Python oracle runner of the runtime tests, shared by these tests.
#include "rtl/python_oracle_fixture.cpp"
