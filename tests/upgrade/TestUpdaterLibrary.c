/* The library that carries the updater program: here a small script that
   records where it runs and the arguments it was given. */
#include <stdint.h>

const char orv_upgrade_updater_data[] =
    "#!/bin/sh\n"
    "{ echo \"$0\"; pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"$ORV_STUB_RECORD.part\"\n"
    "mv \"$ORV_STUB_RECORD.part\" \"$ORV_STUB_RECORD\"\n";
const uint32_t orv_upgrade_updater_size = sizeof orv_upgrade_updater_data - 1;
