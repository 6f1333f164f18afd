-- The table the three post services share. Columns stay nullable: rows made
-- outside the services may hold NULL, which the services then refuse to read.
create table if not exists posts (
  id bigserial primary key,
  content text,
  author text
);
