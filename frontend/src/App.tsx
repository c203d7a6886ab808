import { AgreementGate } from "./features/agreement/AgreementGate";
import { IdentityGate } from "./features/security/IdentityGate";
import { MainWindow } from "./app/MainWindow";

export function App() {
  return (
    <AgreementGate>
      <IdentityGate>
        <MainWindow />
      </IdentityGate>
    </AgreementGate>
  );
}
