#pragma once
// Process-wide initialisation of OpenSSL.

// Initialises OpenSSL (error strings, ciphers and digests, the SSL library) the first time it is
// called in the process, under a process-wide lock; later calls find it done. A failed
// initialisation raises EIdOSSLCouldNotLoadSSLLibrary and leaves it undone, so a later call tries
// again. OpenSSL 3 does its own locking, so no locking callbacks are installed.
void LoadOpenSSLLibrary();

// How many times the library has actually been initialised in this process (0 or 1).
int OpenSSLLibraryLoadCount();
