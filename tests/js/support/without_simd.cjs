// Loaded first (NODE_OPTIONS=--require=...), this makes Node look like a
// runtime without WebAssembly SIMD: the package asks WebAssembly.validate
// whether its SIMD module can run, and here the answer is no.
"use strict";
WebAssembly.validate = () => false;
