// Checks Kubernetes manifests (files of YAML documents) against the schemas of the Kubernetes API's kinds they
// use; prints each document's verdict and exits with 1 when any is not valid or of a kind it does not know.
const fs = require("fs");
const path = require("path");
const yaml = require("js-yaml");
const { Deployment } = require("kubernetes-models/apps/v1");
const { ConfigMap, Secret, Service } = require("kubernetes-models/v1");
const { PodDisruptionBudget } = require("kubernetes-models/policy/v1");

const kinds = {
  "apps/v1 Deployment": Deployment,
  "v1 ConfigMap": ConfigMap,
  "v1 Secret": Secret,
  "v1 Service": Service,
  "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
};
// A kustomization lists exactly the manifests beside it: each one it names is there, and none there is left out.
function kustomization(file, document) {
  const folder = path.dirname(file);
  const listed = new Set(document.resources || []);
  const problems = [];
  for (const resource of listed)
    if (!fs.existsSync(path.join(folder, resource))) problems.push(`lists ${resource}, which is not there`);
  for (const entry of fs.readdirSync(folder))
    if (entry.endsWith(".yaml") && entry !== path.basename(file) && !listed.has(entry))
      problems.push(`leaves out ${entry}`);
  return problems;
}

let failed = false;
for (const file of process.argv.slice(2)) {
  for (const document of yaml.loadAll(fs.readFileSync(file, "utf8"))) {
    if (!document) continue;
    const kind = `${document.apiVersion} ${document.kind}`;
    const name = `${file}: ${kind} ${(document.metadata && document.metadata.name) || ""}`.trimEnd();
    if (kind === "kustomize.config.k8s.io/v1beta1 Kustomization") {
      const problems = kustomization(file, document);
      for (const problem of problems) console.error(`${name}: ${problem}`);
      if (problems.length) failed = true;
      else console.log(`valid: ${name}`);
      continue;
    }
    if (!kinds[kind]) {
      console.error(`${name}: a kind this check does not know`);
      failed = true;
      continue;
    }
    try {
      new kinds[kind](document).validate();
      console.log(`valid: ${name}`);
    } catch (error) {
      console.error(`${name}: ${error.message}`);
      failed = true;
    }
  }
}
process.exit(failed ? 1 : 0);
