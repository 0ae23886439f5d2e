// Checks an OpenAPI document (a file) against the OpenAPI schemas and its own references; prints what is wrong
// and exits with 1 when it is not a valid document.
const SwaggerParser = require("@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[2]).then(
  (api) => console.log(`valid: ${api.info.title} ${api.info.version}, OpenAPI ${api.openapi}`),
  (error) => {
    console.error(error.message);
    process.exit(1);
  },
);
