-- pgbench script: the statement GET /konsumen/:id runs, for a random id 1..:ids (pgbench -D ids=N).
\set id random(1, :ids)
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id;
