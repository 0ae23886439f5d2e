#!/usr/bin/env bash
# The Kubernetes manifests of deploy/kubernetes against tools/manifest_check (after its install): they fit the
# Kubernetes API's schemas and pass its review; and each thing the review asks, taken out of a copy of them, is
# found and fails the check.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/selatan-manifest-review.XXXXXX)
trap 'rm -rf "$work"' EXIT
check() { node "$repo/tools/manifest_check/check.js" "$1"/*.yaml "$1"/trial/*.yaml; }

check "$repo/deploy/kubernetes" >"$work/as-shipped.log" 2>&1 || { cat "$work/as-shipped.log" >&2; echo "FAIL: the manifests as shipped" >&2; exit 1; }
grep -q '^0 review findings$' "$work/as-shipped.log"

# A change made to a copy of the manifests (Python over their YAML documents: `docs` of FILE), and the finding it
# must give.
cases=(
  "deployment.yaml|docs[0]['spec']['template']['spec']['containers'][0]['readinessProbe']['periodSeconds'] = 5|readiness comes less often than every 2 s"
  "deployment.yaml|del docs[0]['spec']['template']['spec']['containers'][0]['startupProbe']|no startupProbe"
  "deployment.yaml|docs[0]['spec']['template']['spec']['automountServiceAccountToken'] = True|the service account's token is mounted"
  "deployment.yaml|del docs[0]['spec']['template']['spec']['containers'][0]['resources']['limits']['ephemeral-storage']|no ephemeral-storage limits"
  "deployment.yaml|docs[0]['spec']['template']['spec']['containers'][0]['env'].append({'name': 'SMTP_PASSWORD_COPY', 'valueFrom': {'secretKeyRef': {'name': 'selatan-secrets', 'key': 'SMTP_PASSWORD'}}})|SMTP_PASSWORD_COPY is a secret in the environment"
  "deployment.yaml|docs[0]['spec']['template']['spec']['containers'][0]['env'] = [v for v in docs[0]['spec']['template']['spec']['containers'][0]['env'] if v['name'] != 'DB_PASSWORD_FILE']|DB_PASSWORD is not read from a mounted file"
  "deployment.yaml|docs[0]['spec']['template']['spec']['containers'][0]['securityContext']['readOnlyRootFilesystem'] = False|its root is writable"
  "configmap.yaml|docs[0]['data']['DB_SSLMODE'] = 'prefer'|DB_SSLMODE is prefer, not at least require"
  "configmap.yaml|docs[0]['data']['SHUTDOWN_GRACE'] = '25'|SHUTDOWN_DELAY + SHUTDOWN_GRACE (30 s) is not within terminationGracePeriodSeconds (30)"
  "network-policy.yaml|docs[0]['spec']['policyTypes'] = ['Ingress']|no NetworkPolicy bounds both what reaches its pods and what they reach"
  "network-policy.yaml|docs[0]['spec']['egress'].pop()|its NetworkPolicy lets no DNS out"
  "trial/postgres.yaml|del docs[0]['spec']['template']['spec']['containers'][0]['securityContext']['allowPrivilegeEscalation']|container postgres: review: allowPrivilegeEscalation is not false"
  "trial/rabbitmq.yaml|docs[0]['spec']['template']['spec']['containers'][0]['securityContext']['capabilities']['drop'] = []|container rabbitmq: review: not every capability is dropped"
  "trial/mailsink.yaml|del docs[0]['spec']['template']['spec']['securityContext']['seccompProfile']|Deployment mailsink: review: no seccompProfile"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file change finding <<<"$case"
  copy=$work/copy
  rm -rf "$copy" && cp -r "$repo/deploy/kubernetes" "$copy"
  /usr/bin/python3 - "$copy/$file" "$change" <<'PY'
import sys, yaml
path, change = sys.argv[1], sys.argv[2]
docs = [d for d in yaml.safe_load_all(open(path)) if d]
exec(change)
open(path, "w").write(yaml.safe_dump_all(docs))
PY
  if check "$copy" >"$work/case.log" 2>&1; then
    echo "FAIL: $file with \`$change\` passes the check" >&2; exit 1
  fi
  grep -qF -- "$finding" "$work/case.log" || { cat "$work/case.log" >&2; echo "FAIL: $file with \`$change\`: no \"$finding\"" >&2; exit 1; }
  [[ $(grep -c ': review: ' "$work/case.log") == 1 ]] || { cat "$work/case.log" >&2; echo "FAIL: $file with \`$change\`: more than its finding" >&2; exit 1; }
done
echo "PASS: the manifests pass; ${#cases[@]} changes each found"
