#ifndef VEXARYCO_CLIENT_MODULE_H
#define VEXARYCO_CLIENT_MODULE_H

// Runs the client module's checks; returns the number that failed.
__attribute__((visibility("default"))) int run_client_checks();

#endif  // VEXARYCO_CLIENT_MODULE_H
