/*
 * Passes the command line to zuv_main() and returns its result unchanged.
 */
#include "frontend/zuv_fe.h"

int main(int argc, char* argv[])
{
    return zuv_main(argc, argv);
}
