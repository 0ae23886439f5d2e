// Checks Kubernetes manifests (files of YAML documents) against the schemas of the Kubernetes API's kinds they
// use, then against what a platform team's review asks of them (below); prints each document's verdict and each
// finding, and exits with 1 when any document is not valid, of a kind it does not know, or found wanting.
//
// The review, over all the files given together:
//   every Deployment's pod: automountServiceAccountToken false, a seccompProfile, and each container with
//     allowPrivilegeEscalation false, every capability dropped (some added back at most) and memory limits;
//   the service's containers (image .../selatan:...): a non-root user on a read-only root, a startupProbe, liveness
//     on /healthz, readiness on /readyz every 2 s at most, ephemeral-storage requests and limits, no secret in the
//     environment (secretKeyRef) and each secret named by its _FILE setting; the pod's
//     terminationGracePeriodSeconds above SHUTDOWN_DELAY + SHUTDOWN_GRACE of the ConfigMap it reads;
//   that ConfigMap's DB_SSLMODE: require, verify-ca or verify-full;
//   a NetworkPolicy selecting the service's pods, for both Ingress and Egress, letting DNS (53) out.
const fs = require("fs");
const path = require("path");
const yaml = require("js-yaml");
const { Deployment } = require("kubernetes-models/apps/v1");
const { ConfigMap, Secret, Service } = require("kubernetes-models/v1");
const { PodDisruptionBudget } = require("kubernetes-models/policy/v1");
const { NetworkPolicy } = require("kubernetes-models/networking.k8s.io/v1");

const kinds = {
  "apps/v1 Deployment": Deployment,
  "v1 ConfigMap": ConfigMap,
  "v1 Secret": Secret,
  "v1 Service": Service,
  "policy/v1 PodDisruptionBudget": PodDisruptionBudget,
  "networking.k8s.io/v1 NetworkPolicy": NetworkPolicy,
};
const secrets = ["DB_PASSWORD", "SMTP_PASSWORD", "API_TOKEN", "AMQP_URL"];
const tlsModes = ["require", "verify-ca", "verify-full"];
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
const documents = [];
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
    documents.push({ name, document });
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

// The review's findings, each a line.
const findings = [];
const find = (name, text) => findings.push(`${name}: review: ${text}`);
const of = (kind) => documents.filter((d) => d.document.kind === kind);
const seconds = (value) => (/^\d+$/.test(String(value)) ? Number(value) : NaN);

function reviewContainer(name, container, isService, pod) {
  const where = `${name}: container ${container.name}`;
  const context = container.securityContext || {};
  if (context.allowPrivilegeEscalation !== false) find(where, "allowPrivilegeEscalation is not false");
  const caps = context.capabilities || {};
  if (!(caps.drop || []).includes("ALL")) find(where, "not every capability is dropped");
  const resources = container.resources || {};
  if (!(resources.limits || {}).memory) find(where, "no memory limit");
  if (!isService) return;
  const podContext = pod.securityContext || {};
  if (!(context.runAsNonRoot || podContext.runAsNonRoot)) find(where, "may run as root");
  if (context.readOnlyRootFilesystem !== true) find(where, "its root is writable");
  if (!container.startupProbe) find(where, "no startupProbe");
  const path = (probe) => probe && probe.httpGet && probe.httpGet.path;
  if (path(container.livenessProbe) !== "/healthz") find(where, "liveness is not on /healthz");
  const readiness = container.readinessProbe;
  if (path(readiness) !== "/readyz") find(where, "readiness is not on /readyz");
  else if (!(readiness.periodSeconds <= 2)) find(where, "readiness comes less often than every 2 s");
  for (const side of ["requests", "limits"])
    if (!(resources[side] || {})["ephemeral-storage"]) find(where, `no ephemeral-storage ${side}`);
  const env = container.env || [];
  for (const variable of env)
    if (variable.valueFrom && variable.valueFrom.secretKeyRef) find(where, `${variable.name} is a secret in the environment`);
  for (const secret of secrets) {
    if (env.some((v) => v.name === secret)) find(where, `${secret} is set in the environment`);
    if (!env.some((v) => v.name === `${secret}_FILE`)) find(where, `${secret} is not read from a mounted file`);
  }
}

// The settings of the ConfigMaps a container reads whole (envFrom), as far as the files hold them.
function settingsOf(container) {
  const settings = {};
  for (const from of container.envFrom || []) {
    const wanted = from.configMapRef && from.configMapRef.name;
    for (const { document } of of("ConfigMap"))
      if (document.metadata.name === wanted) Object.assign(settings, document.data || {});
  }
  for (const variable of container.env || []) if ("value" in variable) settings[variable.name] = variable.value;
  return settings;
}

function matches(selector, labels) {
  return Object.entries((selector && selector.matchLabels) || {}).every(([k, v]) => labels[k] === v);
}

for (const { name, document } of of("Deployment")) {
  const template = document.spec.template;
  const pod = template.spec;
  if (pod.automountServiceAccountToken !== false) find(name, "the service account's token is mounted");
  const profile = (pod.securityContext || {}).seccompProfile;
  if (!profile || !["RuntimeDefault", "Localhost"].includes(profile.type)) find(name, "no seccompProfile");
  for (const container of pod.containers) {
    const isService = /\/selatan:/.test(container.image);
    reviewContainer(name, container, isService, pod);
    if (!isService) continue;
    const settings = settingsOf(container);
    const stop = seconds(settings.SHUTDOWN_DELAY || 0) + seconds(settings.SHUTDOWN_GRACE || 0);
    const grace = pod.terminationGracePeriodSeconds === undefined ? 30 : pod.terminationGracePeriodSeconds;
    if (!(stop < grace))
      find(name, `SHUTDOWN_DELAY + SHUTDOWN_GRACE (${stop} s) is not within terminationGracePeriodSeconds (${grace})`);
    if (!tlsModes.includes(settings.DB_SSLMODE)) find(name, `DB_SSLMODE is ${settings.DB_SSLMODE || "unset"}, not at least require`);
    const labels = template.metadata.labels || {};
    const policies = of("NetworkPolicy").filter(({ document: p }) => matches(p.spec.podSelector, labels));
    const types = new Set(policies.flatMap(({ document: p }) => p.spec.policyTypes || []));
    if (!types.has("Ingress") || !types.has("Egress"))
      find(name, "no NetworkPolicy bounds both what reaches its pods and what they reach");
    const dns = policies.some(({ document: p }) =>
      (p.spec.egress || []).some((rule) => (rule.ports || []).some((port) => port.port === 53 && port.protocol === "UDP")));
    if (policies.length && !dns) find(name, "its NetworkPolicy lets no DNS out");
  }
}

for (const finding of findings) console.error(finding);
console.log(`${findings.length} review findings`);
process.exit(failed || findings.length ? 1 : 0);
