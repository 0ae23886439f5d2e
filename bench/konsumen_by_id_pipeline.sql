-- pgbench script: the statement of GET /konsumen/:id ten times in one pipeline, each for a random id 1..:ids
-- (pgbench -M prepared -D ids=N): the database's own limit when queries share round trips.
\set id1 random(1, :ids)
\set id2 random(1, :ids)
\set id3 random(1, :ids)
\set id4 random(1, :ids)
\set id5 random(1, :ids)
\set id6 random(1, :ids)
\set id7 random(1, :ids)
\set id8 random(1, :ids)
\set id9 random(1, :ids)
\set id10 random(1, :ids)
\startpipeline
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id1;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id2;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id3;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id4;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id5;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id6;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id7;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id8;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id9;
SELECT T0."id", T0."email", T0."nik", T0."full_name", T0."legal_name", T0."place_birth", T0."salary",
  T0."foto_ktp", T0."foto_selfie", T0."date_birth", T0."created_date", T0."updated_date"
  FROM "konsumens" T0 WHERE T0."id" = :id10;
\endpipeline
