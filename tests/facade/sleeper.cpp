// Stays alive until killed; ends with 3 should nobody kill it within two minutes.
#include <windows.h>

int main()
{
    Sleep(120000);
    return 3;
}
