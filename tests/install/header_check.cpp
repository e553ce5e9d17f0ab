// The same checks as C++: the header must compile in every C++ standard too.
#include "header_check.c"
