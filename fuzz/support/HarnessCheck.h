// The fuzz targets reuse the tests' builders and in-process devices, which
// report what they see wrong as GoogleTest failures (a request past the
// store, a call nobody answers). Outside a test those are only recorded;
// here each one is a finding, so it ends the run where libFuzzer sees it.
#pragma once

// Aborts, with the failures on standard error, when a builder or device
// recorded a failure since the program started.
void AbortOnRecordedFailures();
