// Needs glibc's name service, which loads shared libraries at run time even
// into a static program: the static glibc link must refuse it. The result
// is used, so that no optimiser can drop the call.

#include <pwd.h>

int main()
{
    return getpwnam("root") != nullptr;
}
