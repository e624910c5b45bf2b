// Validates CycloneDX JSON files with the CycloneDX project's own strict validator for
// spec version 1.6. Usage: node validate_sbom.js MODULES_DIR FILE...
// MODULES_DIR holds node_modules with @cyclonedx/cyclonedx-library and its JSON validation
// dependencies (ajv, ajv-formats, ajv-formats-draft2019). Exit status 0 when every file is
// valid; otherwise the validator's errors on stdout and status 1.
'use strict';
const path = require('path');
const fs = require('fs');
const [modules, ...files] = process.argv.slice(2);
const CDX = require(path.join(modules, 'node_modules', '@cyclonedx', 'cyclonedx-library'));

(async () => {
  const validator = new CDX.Validation.JsonStrictValidator(CDX.Spec.Version.v1dot6);
  let failed = false;
  for (const file of files) {
    const errors = await validator.validate(fs.readFileSync(file, 'utf8'));
    if (errors === null) {
      console.log(`valid: ${file}`);
    } else {
      failed = true;
      console.log(`invalid: ${file}\n${JSON.stringify(errors, null, 2)}`);
    }
  }
  process.exit(failed ? 1 : 0);
})().catch((error) => {
  console.log(`validator failed: ${error.stack || error}`);
  process.exit(2);
});
