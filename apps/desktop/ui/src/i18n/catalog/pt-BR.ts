import type { Catalog } from "../types";

export const ptBR: Catalog = {};
