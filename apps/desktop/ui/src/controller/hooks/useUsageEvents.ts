// Usage events start once the overview is known (and only with the privacy policy accepted);
// `startUsage` starts them again after the policy is accepted.
import { useCallback, useEffect } from "react";
import { startUsageEvents } from "../../analytics";
import type { AppOverview } from "../../api/types";
import { privacyAccepted } from "../privacy";

export function useUsageEvents(overview: AppOverview | null): () => void {
  const startUsage = useCallback(() => {
    void startUsageEvents(overview, privacyAccepted());
  }, [overview]);
  useEffect(() => startUsage(), [startUsage]);
  return startUsage;
}
