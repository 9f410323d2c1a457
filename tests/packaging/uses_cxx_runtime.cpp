// Needs the C++ run-time, which the musl build does not link: building this
// must fail. The allocation escapes, so that no optimiser can drop it.

int* kept;

int main()
{
    kept = new int(7);
    return *kept;
}
